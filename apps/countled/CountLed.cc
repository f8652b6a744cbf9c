// The counter application's side of the seam with the driver: its node record, the control
// fan-out and timer 0's expiry sent up to CountLedM. It takes no packets, so it has no
// packet hooks.
#include "apps/countled/CountLed.h"

#include "platform/pc/HPLClock.h"
#include "platform/pc/node_record.h"

// What every clock tick touches comes first; the LEDs and the counter change on an expiry.
static zir_node_records_t<TimerM$node_t, HPLClock$node_t, LedsC$node_t, CountLedM$node_t> CountLed$nodes;
static_assert(sizeof(CountLed$nodes.nodes[0]) == 64, "one cache line a node");

ZIRH_clock_node_t& ZIRH_clock_node(int n) { return CountLed$nodes.clock(n); }
TimerM$node_t& TimerM$node(int n) { return CountLed$nodes.part<TimerM$node_t>(n); }
HPLClock$node_t& HPLClock$node(int n) { return CountLed$nodes.part<HPLClock$node_t>(n); }
LedsC$node_t& LedsC$node(int n) { return CountLed$nodes.part<LedsC$node_t>(n); }
CountLedM$node_t& CountLedM$node(int n) { return CountLed$nodes.part<CountLedM$node_t>(n); }
void __kolt_quil_initialise(int __kolt_mote) { CountLed$nodes.reset(__kolt_mote); }

// TimerM comes first: its init programs the clock before the application starts a timer.
const std_control_t* const Quil$components[] = {&TimerM$StdControl, &CountLedM$StdControl, nullptr};

result_t TimerM$Timer$fired(uint8_t id) {
  return id == 0 ? CountLedM$Timer$fired() : TimerM$Timer$default$fired(id);
}

// The counter application records no figures, and its front ends get exactly its events.
void Quil$Figures$declare() {}
extern const bool Quil$Records$none = true;
