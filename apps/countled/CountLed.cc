// The counter application's side of the seam with the driver: the control fan-out, the
// per-node reset and timer 0's expiry sent up to CountLedM. It takes no packets, so it has
// no packet hooks.
#include "apps/countled/CountLed.h"

#include "apps/countled/node_record.h"

result_t TimerM$Timer$fired(uint8_t id) {
  return id == 0 ? CountLedM$Timer$fired() : TimerM$Timer$default$fired(id);
}

// The counter application records no figures.
void Quil$Figures$declare() {}

// TimerM comes first: its init programs the clock before the application starts a timer.
result_t Quil$StdControl$init() {
  const result_t r = TimerM$StdControl$init();
  return rcombine(r, CountLedM$StdControl$init());
}

result_t Quil$StdControl$start() {
  const result_t r = TimerM$StdControl$start();
  return rcombine(r, CountLedM$StdControl$start());
}

result_t Quil$StdControl$stop() {
  const result_t r = TimerM$StdControl$stop();
  return rcombine(r, CountLedM$StdControl$stop());
}

// The node's clockEvents entry is not component state and survives: the next setRate
// must still find the old event to invalidate it.
void __kolt_quil_initialise(int __kolt_mote) {
  CountLed$node_record_t& node = CountLed$node_records[__kolt_mote];
  node.timer = {};
  node.hplClock = {};
  node.leds = {};
  node.counter = {};
}
