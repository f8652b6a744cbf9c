// The wiring of the node application: forwarding functions between the components,
// the driver's control fan-out, the per-node reset and the packet entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apps/countled/CountLedM.h"
#include "platform/pc/HPLClock.h"
#include "platform/pc/HPLPowerManagementM.h"
#include "system/LedsC.h"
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

inline result_t TimerM$Clock$setRate(uint8_t interval, uint8_t scale) {
  return HPLClock$Clock$setRate(interval, scale);
}
inline void TimerM$Clock$setInterval(uint8_t value) { HPLClock$Clock$setInterval(value); }
inline uint8_t TimerM$PowerManagement$adjustPower() {
  return HPLPowerManagementM$PowerManagement$adjustPower();
}
inline result_t TimerM$Timer$fired(uint8_t id) {
  return id == 0 ? CountLedM$Timer$fired() : TimerM$Timer$default$fired(id);
}

ZIR_MsgPtr Quil$UARTReceiveMsg$default$receive(ZIR_MsgPtr msg);
ZIR_MsgPtr Quil$RadioReceiveMsg$default$receive(ZIR_MsgPtr msg);
inline ZIR_MsgPtr Quil$UARTReceiveMsg$receive(ZIR_MsgPtr msg) {
  return Quil$UARTReceiveMsg$default$receive(msg);
}
inline ZIR_MsgPtr Quil$RadioReceiveMsg$receive(ZIR_MsgPtr msg) {
  return Quil$RadioReceiveMsg$default$receive(msg);
}

// TimerM first, then CountLedM, each called whatever the other answered.
result_t Quil$StdControl$init();
result_t Quil$StdControl$start();
result_t Quil$StdControl$stop();

void __kolt_quil_initialise(int __kolt_mote);  // zeroes one node's component variables
ZIR_MsgPtr QUIL_received_uart(ZIR_MsgPtr packet);
ZIR_MsgPtr QUIL_received_radio(ZIR_MsgPtr packet);
void* nmemset(void* to, int val, size_t n);
