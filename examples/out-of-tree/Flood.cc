// The flood's node record and its side of the seam with the simulator: the control fan-out,
// the per-node reset, the packet hooks and the services' events, each sent to FloodM.
#include "Flood.h"

#include <array>

#include "platform/pc/HPLClock.h"
#include "platform/pc/application.h"
#include "platform/pc/hpl.h"

// Every node's state: a part for each service the application uses, and its own.
struct alignas(64) Flood$node_record_t {
  TimerM$node_t timer;
  ZIRH_clock_node_t clock;  // not reset when the node starts
  HPLClock$node_t hplClock;
  LedsC$node_t leds;
  FloodM$node_t app;
};
static std::array<Flood$node_record_t, ZIRNODES> Flood$node_records;

TimerM$node_t& TimerM$node(int n) { return Flood$node_records[n].timer; }
ZIRH_clock_node_t& ZIRH_clock_node(int n) { return Flood$node_records[n].clock; }
HPLClock$node_t& HPLClock$node(int n) { return Flood$node_records[n].hplClock; }
LedsC$node_t& LedsC$node(int n) { return Flood$node_records[n].leds; }
FloodM$node_t& FloodM$node(int n) { return Flood$node_records[n].app; }

// Every component variable back to zero; the clock's latest event must survive.
void __kolt_quil_initialise(int __kolt_mote) {
  Flood$node_record_t& node = Flood$node_records[__kolt_mote];
  node.timer = {};
  node.hplClock = {};
  node.leds = {};
  node.app = {};
  RadioC$initialise(__kolt_mote);  // the radio stack keeps its own per-node state
}

// The timer service first: its init programs the clock before FloodM starts a timer; then
// the radio stack.
result_t Quil$StdControl$init() {
  result_t r = TimerM$StdControl$init();
  r = rcombine(r, RadioC$StdControl$init());
  return rcombine(r, FloodM$StdControl$init());
}
result_t Quil$StdControl$start() {
  result_t r = TimerM$StdControl$start();
  r = rcombine(r, RadioC$StdControl$start());
  return rcombine(r, FloodM$StdControl$start());
}
result_t Quil$StdControl$stop() {
  result_t r = TimerM$StdControl$stop();
  r = rcombine(r, RadioC$StdControl$stop());
  return rcombine(r, FloodM$StdControl$stop());
}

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
