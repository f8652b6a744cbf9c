// The flood's node record and its side of the seam with the simulator: the control fan-out,
// the packet hooks and the services' events, each sent to FloodM.
#include "Flood.h"

#include "platform/pc/HPLClock.h"
#include "platform/pc/application.h"
#include "platform/pc/node_record.h"

// Every node's state: a part for each service the application uses, and its own, all reset
// when the node starts (the radio stack's own state too).
static zir_node_records_t<TimerM$node_t, HPLClock$node_t, LedsC$node_t, FloodM$node_t> Flood$nodes;

ZIRH_clock_node_t& ZIRH_clock_node(int n) { return Flood$nodes.clock(n); }
TimerM$node_t& TimerM$node(int n) { return Flood$nodes.part<TimerM$node_t>(n); }
HPLClock$node_t& HPLClock$node(int n) { return Flood$nodes.part<HPLClock$node_t>(n); }
LedsC$node_t& LedsC$node(int n) { return Flood$nodes.part<LedsC$node_t>(n); }
FloodM$node_t& FloodM$node(int n) { return Flood$nodes.part<FloodM$node_t>(n); }
void __kolt_quil_initialise(int __kolt_mote) { Flood$nodes.reset(__kolt_mote); }

// The timer service first: its init programs the clock before FloodM starts a timer; then
// the radio stack.
const std_control_t* const Quil$components[] = {&TimerM$StdControl, &RadioC$StdControl, &FloodM$StdControl, nullptr};

// The figures a results file gets (PLEXA_RESULTS): those of the radio stack it uses.
void Quil$Figures$declare() { RadioC$Figures$declare(); }

// A radio packet from a front end takes the road of one the radio received.
ZIR_MsgPtr Quil$RadioReceiveMsg$receive(ZIR_MsgPtr msg) { return RadioMsgM$RadioReceive$receive(msg); }
ZIR_MsgPtr RadioMsgM$ReceiveMsg$receive(ZIR_MsgPtr msg) { return FloodM$ReceiveMsg$receive(msg); }
result_t RadioMsgM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success) {
  return FloodM$RadioSend$sendDone(msg, success);
}

// Each timer number to its own handler.
result_t TimerM$Timer$fired(uint8_t id) {
  switch (id) {
    case 0: return FloodM$Period$fired();
    case 1: return FloodM$Delay$fired();
    default: return TimerM$Timer$default$fired(id);
  }
}
