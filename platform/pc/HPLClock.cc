// The Clock interface of each node over the platform clock. The fire event is wired to
// the timer service in the application's wiring, not here.
#include "platform/pc/HPLClock.h"

#include "platform/pc/hpl.h"

result_t HPLClock$Clock$setRate(uint8_t interval, uint8_t scale) {
  HPLClock$mscale[zir_current_node()] = scale;
  ZIRH_clock_set_rate(interval, scale);
  return SUCCESS;
}

// Keeps the scale of the last setRate; only the interval changes.
void HPLClock$Clock$setInterval(uint8_t value) {
  ZIRH_clock_set_rate(value, HPLClock$mscale[zir_current_node()]);
}
