// Timer: a repeating or one-shot timer counted in clock counts.
//   command result_t start(int8_t type, uint32_t interval);  command result_t stop();
//   event result_t fired();
// TimerM provides it parameterised by a leading timer number.
#pragma once

#include <cstdint>

#include "types/zir_types.h"

inline constexpr int8_t TIMER_REPEAT = 0;
inline constexpr int8_t TIMER_ONE_SHOT = 1;
