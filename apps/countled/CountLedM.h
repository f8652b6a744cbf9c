// The counter application: a repeating timer advances a per-node counter whose three
// low bits are shown on the LEDs. Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/quil_state.h"
#include "types/zir_types.h"

extern std::array<int32_t, ZIRNODES> CountLedM$s_counter;

result_t CountLedM$StdControl$init();
result_t CountLedM$StdControl$start();
result_t CountLedM$StdControl$stop();
result_t CountLedM$Timer$fired();
