// The radio counter's side of the seam with the driver and the services: its node record,
// the control fan-out, the packet hook and the events sent up to RadioCountM.
#include "apps/radiocount/RadioCount.h"

#include "platform/pc/HPLClock.h"
#include "platform/pc/node_record.h"

// The timer, clock and LED parts that a clock tick touches in the first cache line, then the
// counter and its packet; the radio stack keeps its own per-node state.
static zir_node_records_t<TimerM$node_t, HPLClock$node_t, LedsC$node_t, RadioCountM$node_t> RadioCount$nodes;

ZIRH_clock_node_t& ZIRH_clock_node(int n) { return RadioCount$nodes.clock(n); }
TimerM$node_t& TimerM$node(int n) { return RadioCount$nodes.part<TimerM$node_t>(n); }
HPLClock$node_t& HPLClock$node(int n) { return RadioCount$nodes.part<HPLClock$node_t>(n); }
LedsC$node_t& LedsC$node(int n) { return RadioCount$nodes.part<LedsC$node_t>(n); }
RadioCountM$node_t& RadioCountM$node(int n) { return RadioCount$nodes.part<RadioCountM$node_t>(n); }
void __kolt_quil_initialise(int __kolt_mote) { RadioCount$nodes.reset(__kolt_mote); }

// TimerM comes first: its init programs the clock before the application starts a timer.
const std_control_t* const Quil$components[] = {&TimerM$StdControl, &RadioC$StdControl, &RadioCountM$StdControl,
                                                nullptr};

// Built with both MACs; PLEXA_MAC picks one, the CSMA unless it says otherwise.
void Quil$Parameters$declare() {
  static const mac_driver_t* const macs[] = {&RadioCsmaM$mac, &RadioLplM$mac, nullptr};
  RadioC$Mac$choose(macs);
}

void Quil$Figures$declare() {
  RadioC$Figures$declare();
  RadioCountM$Figures$declare();
}

// A radio packet from a front end takes the road of one the radio received.
ZIR_MsgPtr Quil$RadioReceiveMsg$receive(ZIR_MsgPtr msg) { return RadioMsgM$RadioReceive$receive(msg); }

result_t TimerM$Timer$fired(uint8_t id) {
  return id == 0 ? RadioCountM$Timer$fired() : TimerM$Timer$default$fired(id);
}
result_t RadioMsgM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success) {
  return RadioCountM$SendMsg$sendDone(msg, success);
}
ZIR_MsgPtr RadioMsgM$ReceiveMsg$receive(ZIR_MsgPtr msg) { return RadioCountM$ReceiveMsg$receive(msg); }
