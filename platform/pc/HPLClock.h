// The Clock interface over the platform clock: the timer service programs it and
// receives its fire event. Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/quil_state.h"
#include "types/node_state.h"
#include "types/zir_types.h"

struct HPLClock$node_t {
  uint8_t HPLClock$mscale;  // scale of the last setRate
};
HPLClock$node_t& HPLClock$node(int n);  // defined by the application, in its node record
inline constexpr ZIR_node_array<HPLClock$node_t, HPLClock$node, &HPLClock$node_t::HPLClock$mscale> HPLClock$mscale{};

result_t HPLClock$Clock$setRate(uint8_t interval, uint8_t scale);
void HPLClock$Clock$setInterval(uint8_t value);
result_t HPLClock$Clock$fire();  // signalled by the clock interrupt; the timer service's wiring takes it
