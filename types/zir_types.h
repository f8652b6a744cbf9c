// Node-system types shared by the components and the platform: results, flags and the
// 44-byte packet record that node code and the front-end protocol both use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/plexa/wire.h"  // ZIR_Msg, DATA_LENGTH, ZIR_BCAST_ADDR, ZIR_UART_ADDR

using result_t = uint8_t;
inline constexpr result_t FAIL = 0;
inline constexpr result_t SUCCESS = 1;

inline constexpr bool FALSE = false;
inline constexpr bool TRUE = true;

// FAIL as soon as either fails; both operations have already run when it is applied.
inline result_t rcombine(result_t r1, result_t r2) { return r1 == FAIL ? FAIL : r2; }
