// The timer service's wiring below it, the same in every application: TimerM on the
// hardware clock and the power management stub. The application wires only the Timer
// interface above it (TimerM$Timer$fired). Main thread only.
#pragma once

#include <cstdint>

#include "platform/pc/HPLClock.h"
#include "platform/pc/HPLPowerManagementM.h"
#include "system/TimerM.h"
#include "types/zir_types.h"

inline result_t TimerM$Clock$setRate(uint8_t interval, uint8_t scale) {
  return HPLClock$Clock$setRate(interval, scale);
}
inline void TimerM$Clock$setInterval(uint8_t value) { HPLClock$Clock$setInterval(value); }
inline uint8_t TimerM$PowerManagement$adjustPower() {
  return HPLPowerManagementM$PowerManagement$adjustPower();
}
