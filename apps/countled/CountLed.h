// The wiring of the counter application: its forwarding functions to the timer and LED
// services, and (in CountLed.cc) what it gives the driver: its node record and the control
// fan-out. The LED operations are wired one by one, under the names the counter has always
// had (CountLedM$Leds$redOn and the others).
#pragma once

#include <cstdint>

#include "apps/countled/CountLedM.h"
#include "platform/pc/application.h"
#include "system/LedsC.h"
#include "system/TimerC.h"
#include "system/TimerM.h"
#include "types/zir_types.h"

inline result_t CountLedM$Leds$init() { return LedsC$Leds$init(); }
inline result_t CountLedM$Leds$redOn() { return LedsC$Leds$redOn(); }
inline result_t CountLedM$Leds$redOff() { return LedsC$Leds$redOff(); }
inline result_t CountLedM$Leds$greenOn() { return LedsC$Leds$greenOn(); }
inline result_t CountLedM$Leds$greenOff() { return LedsC$Leds$greenOff(); }
inline result_t CountLedM$Leds$yellowOn() { return LedsC$Leds$yellowOn(); }
inline result_t CountLedM$Leds$yellowOff() { return LedsC$Leds$yellowOff(); }
inline result_t CountLedM$Timer$start(int8_t type, uint32_t interval) {
  return TimerM$Timer$start(0, type, interval);
}
inline result_t CountLedM$Timer$stop() { return TimerM$Timer$stop(0); }
