// The template application's node record and its side of the seam with the simulator: the
// control fan-out, the packet hooks and the services' events, each sent to TemplateM.
#include "Template.h"

#include "platform/pc/HPLClock.h"
#include "platform/pc/application.h"
#include "platform/pc/node_record.h"

// Every node's state: a part for each service the application uses, and its own. A part
// added to the list is reset with the others when the node starts, and so is the radio
// stack, which keeps its own; only its accessor below is to be written.
static zir_node_records_t<TimerM$node_t, HPLClock$node_t, LedsC$node_t, UARTM$node_t, ADCM$node_t, TemplateM$node_t>
    Template$nodes;

ZIRH_clock_node_t& ZIRH_clock_node(int n) { return Template$nodes.clock(n); }
TimerM$node_t& TimerM$node(int n) { return Template$nodes.part<TimerM$node_t>(n); }
HPLClock$node_t& HPLClock$node(int n) { return Template$nodes.part<HPLClock$node_t>(n); }
LedsC$node_t& LedsC$node(int n) { return Template$nodes.part<LedsC$node_t>(n); }
UARTM$node_t& UARTM$node(int n) { return Template$nodes.part<UARTM$node_t>(n); }
ADCM$node_t& ADCM$node(int n) { return Template$nodes.part<ADCM$node_t>(n); }
TemplateM$node_t& TemplateM$node(int n) { return Template$nodes.part<TemplateM$node_t>(n); }
void __kolt_quil_initialise(int __kolt_mote) { Template$nodes.reset(__kolt_mote); }

// The components the driver starts and stops, in this order: the timer service first, its
// init programs the clock before TemplateM starts a timer; then the radio stack.
const std_control_t* const Quil$components[] = {&TimerM$StdControl, &RadioC$StdControl, &TemplateM$StdControl,
                                                nullptr};

// The figures of the services it uses, then its own.
void Quil$Figures$declare() {
  RadioC$Figures$declare();
  UARTM$Figures$declare();
  ADCM$Figures$declare();
  TemplateM$Figures$declare();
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
