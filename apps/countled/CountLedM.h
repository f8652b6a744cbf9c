// The counter application: a repeating timer advances a per-node counter whose three
// low bits are shown on the LEDs. Per-node state, main thread only.
#pragma once

#include <cstdint>

#include "interfaces/StdControl.h"
#include "types/node_state.h"
#include "types/zir_types.h"

struct CountLedM$node_t {
  int32_t CountLedM$s_counter;  // the displayed counter
};
CountLedM$node_t& CountLedM$node(int n);  // its part of the node record (CountLed.cc)
inline constexpr ZIR_node_array<CountLedM$node_t, CountLedM$node, &CountLedM$node_t::CountLedM$s_counter>
    CountLedM$s_counter{};

result_t CountLedM$StdControl$init();
result_t CountLedM$StdControl$start();
result_t CountLedM$StdControl$stop();
inline constexpr std_control_t CountLedM$StdControl = {CountLedM$StdControl$init, CountLedM$StdControl$start,
                                                     CountLedM$StdControl$stop};
result_t CountLedM$Timer$fired();
