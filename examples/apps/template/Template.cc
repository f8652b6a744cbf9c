// The template application's node record and its side of the seam with the simulator: the
// control fan-out, the per-node reset, the packet hooks and the services' events, each sent
// to TemplateM.
#include "Template.h"

#include <array>

#include "platform/pc/HPLClock.h"
#include "platform/pc/application.h"
#include "platform/pc/hpl.h"

// Every node's state: a part for each service the application uses, and its own.
struct alignas(64) Template$node_record_t {
  TimerM$node_t timer;
  ZIRH_clock_node_t clock;  // not reset when the node starts
  HPLClock$node_t hplClock;
  LedsC$node_t leds;
  UARTM$node_t uart;
  ADCM$node_t adc;
  TemplateM$node_t app;
};
static std::array<Template$node_record_t, ZIRNODES> Template$node_records;

TimerM$node_t& TimerM$node(int n) { return Template$node_records[n].timer; }
ZIRH_clock_node_t& ZIRH_clock_node(int n) { return Template$node_records[n].clock; }
HPLClock$node_t& HPLClock$node(int n) { return Template$node_records[n].hplClock; }
LedsC$node_t& LedsC$node(int n) { return Template$node_records[n].leds; }
UARTM$node_t& UARTM$node(int n) { return Template$node_records[n].uart; }
ADCM$node_t& ADCM$node(int n) { return Template$node_records[n].adc; }
TemplateM$node_t& TemplateM$node(int n) { return Template$node_records[n].app; }

// Every component variable back to zero; the clock's latest event must survive.
void __kolt_quil_initialise(int __kolt_mote) {
  Template$node_record_t& node = Template$node_records[__kolt_mote];
  node.timer = {};
  node.hplClock = {};
  node.leds = {};
  node.uart = {};
  node.adc = {};
  node.app = {};
  RadioC$initialise(__kolt_mote);  // the radio stack keeps its own per-node state
}

// The figures of the services it uses, then its own.
void Quil$Figures$declare() {
  RadioC$Figures$declare();
  UARTM$Figures$declare();
  ADCM$Figures$declare();
  TemplateM$Figures$declare();
}

// The timer service first: its init programs the clock before TemplateM starts a timer;
// then the radio stack. Each result is taken in its own statement, so the order is the one
// written.
result_t Quil$StdControl$init() {
  result_t r = TimerM$StdControl$init();
  r = rcombine(r, RadioC$StdControl$init());
  return rcombine(r, TemplateM$StdControl$init());
}
result_t Quil$StdControl$start() {
  result_t r = TimerM$StdControl$start();
  r = rcombine(r, RadioC$StdControl$start());
  return rcombine(r, TemplateM$StdControl$start());
}
result_t Quil$StdControl$stop() {
  result_t r = TimerM$StdControl$stop();
  r = rcombine(r, RadioC$StdControl$stop());
  return rcombine(r, TemplateM$StdControl$stop());
}

ZIR_MsgPtr Quil$UARTReceiveMsg$receive(ZIR_MsgPtr msg) { return TemplateM$ReceiveMsg$receive(msg); }
// A radio packet from a front end takes the road of one the radio received: the radio's
// address filter, then the handler.
ZIR_MsgPtr Quil$RadioReceiveMsg$receive(ZIR_MsgPtr msg) { return RadioMsgM$RadioReceive$receive(msg); }
ZIR_MsgPtr RadioMsgM$ReceiveMsg$receive(ZIR_MsgPtr msg) { return TemplateM$ReceiveMsg$receive(msg); }

result_t TimerM$Timer$fired(uint8_t id) {
  return id == 0 ? TemplateM$Timer$fired() : TimerM$Timer$default$fired(id);
}
result_t ADCM$ADC$dataReady(uint8_t port, uint16_t data) { return TemplateM$ADC$dataReady(port, data); }
result_t UARTM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success) { return TemplateM$SendMsg$sendDone(msg, success); }
result_t RadioMsgM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success) {
  return TemplateM$RadioSend$sendDone(msg, success);
}
