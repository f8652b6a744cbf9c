// The radio counter's side of the seam with the driver and the services: the control
// fan-out, the per-node reset, the packet hooks and the events sent up to RadioCountM.
#include "apps/radiocount/RadioCount.h"

#include "apps/radiocount/node_record.h"

result_t TimerM$Timer$fired(uint8_t id) {
  return id == 0 ? RadioCountM$Timer$fired() : TimerM$Timer$default$fired(id);
}
result_t RadioMsgM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success) {
  return RadioCountM$SendMsg$sendDone(msg, success);
}
ZIR_MsgPtr RadioMsgM$ReceiveMsg$receive(ZIR_MsgPtr msg) { return RadioCountM$ReceiveMsg$receive(msg); }

// A radio packet from a front end takes the road of one the radio received.
ZIR_MsgPtr Quil$RadioReceiveMsg$receive(ZIR_MsgPtr msg) { return RadioMsgM$RadioReceive$receive(msg); }

// Built with both MACs; PLEXA_MAC picks one, the CSMA unless it says otherwise.
void Quil$Parameters$declare() {
  static const mac_driver_t* const macs[] = {&RadioCsmaM$mac, &RadioLplM$mac, nullptr};
  RadioC$Mac$choose(macs);
}

void Quil$Figures$declare() {
  RadioC$Figures$declare();
  RadioCountM$Figures$declare();
}

// TimerM comes first: its init programs the clock before the application starts a timer.
result_t Quil$StdControl$init() {
  result_t r = TimerM$StdControl$init();
  r = rcombine(r, RadioC$StdControl$init());
  return rcombine(r, RadioCountM$StdControl$init());
}

result_t Quil$StdControl$start() {
  result_t r = TimerM$StdControl$start();
  r = rcombine(r, RadioC$StdControl$start());
  return rcombine(r, RadioCountM$StdControl$start());
}

result_t Quil$StdControl$stop() {
  result_t r = TimerM$StdControl$stop();
  r = rcombine(r, RadioC$StdControl$stop());
  return rcombine(r, RadioCountM$StdControl$stop());
}

// The clock's part of the record survives, as in every application.
void __kolt_quil_initialise(int __kolt_mote) {
  RadioCount$node_record_t& node = RadioCount$node_records[__kolt_mote];
  node.timer = {};
  node.hplClock = {};
  node.leds = {};
  node.app = {};
  RadioC$initialise(__kolt_mote);
}
