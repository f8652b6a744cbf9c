// The clock's fire event goes up to the timer service, the only user of the clock.
#include "system/TimerC.h"

result_t HPLClock$Clock$fire() { return TimerM$Clock$fire(); }
