// The Clock interface over the platform clock: the timer service programs it and
// receives its fire event. Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "apps/countled/node_record.h"  // HPLClock$mscale, the scale of the last setRate
#include "platform/pc/quil_state.h"
#include "types/zir_types.h"

result_t HPLClock$Clock$setRate(uint8_t interval, uint8_t scale);
void HPLClock$Clock$setInterval(uint8_t value);
result_t HPLClock$Clock$fire();  // signalled by the clock interrupt, wired up to TimerM
