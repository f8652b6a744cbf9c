// The template application's wiring: TemplateM's per-node state, what TemplateM provides
// (its handlers, which Template.cc hooks to the driver and the services), and each service
// operation it uses, forwarded to the component that provides it. Main thread only.
#pragma once

#include <cstdint>

#include "interfaces/StdControl.h"
#include "system/ADCM.h"
#include "system/LedsC.h"
#include "system/radio/RadioC.h"
#include "system/TimerM.h"
#include "system/UARTM.h"
#include "types/zir_types.h"

// TemplateM's per-node state, one part of each node's record (Template.cc).
struct TemplateM$node_t {
  int32_t TemplateM$counter;    // timer expiries since the node started
  bool TemplateM$reporting;     // the serial port holds TemplateM$report until its sendDone
  bool TemplateM$broadcasting;  // the radio holds TemplateM$broadcast until its sendDone
  ZIR_Msg TemplateM$report;     // the packet the serial reports are sent from
  ZIR_Msg TemplateM$broadcast;  // the packet the radio broadcasts are sent from
};
TemplateM$node_t& TemplateM$node(int n);

// Provided by TemplateM.
void TemplateM$Figures$declare();
result_t TemplateM$StdControl$init();
result_t TemplateM$StdControl$start();
result_t TemplateM$StdControl$stop();
inline constexpr std_control_t TemplateM$StdControl = {TemplateM$StdControl$init, TemplateM$StdControl$start,
                                                     TemplateM$StdControl$stop};
result_t TemplateM$Timer$fired();
result_t TemplateM$ADC$dataReady(uint8_t port, uint16_t data);
result_t TemplateM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success);
result_t TemplateM$RadioSend$sendDone(ZIR_MsgPtr msg, result_t success);
ZIR_MsgPtr TemplateM$ReceiveMsg$receive(ZIR_MsgPtr msg);

// Used by TemplateM: timer 0, the LEDs, the ADC, the serial port and the radio.
inline result_t TemplateM$Timer$start(int8_t type, uint32_t interval) { return TimerM$Timer$start(0, type, interval); }
inline result_t TemplateM$Timer$stop() { return TimerM$Timer$stop(0); }
using TemplateM$Leds = LedsC$Leds;  // TemplateM$Leds::redOn() and the others
inline result_t TemplateM$ADC$getData(uint8_t port) { return ADCM$ADC$getData(port); }
inline result_t TemplateM$SendMsg$send(uint16_t address, uint8_t length, ZIR_MsgPtr msg) {
  return UARTM$SendMsg$send(address, length, msg);
}
inline result_t TemplateM$RadioSend$send(uint16_t address, uint8_t length, ZIR_MsgPtr msg) {
  return RadioMsgM$SendMsg$send(address, length, msg);
}
