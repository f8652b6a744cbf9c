// The radio stack, wired layer to layer: RadioMsgM (addresses, what the application sees)
// over the run's MAC (medium access: RadioCsmaM or RadioLplM, one table of functions each,
// interfaces/Mac.h) over RadioFrameM (frames, CRC) over RadioLineM (line code), over the
// platform's radio channel. An application wires only the top: it calls
// RadioMsgM$SendMsg$send and defines RadioMsgM$SendMsg$sendDone and
// RadioMsgM$ReceiveMsg$receive; it names the MACs it is built with in RadioC$Mac$choose.
// Main thread only.
#pragma once

#include "interfaces/Mac.h"
#include "interfaces/RadioFrame.h"
#include "interfaces/RadioPower.h"
#include "interfaces/StdControl.h"
#include "platform/pc/radio_channel.h"
#include "system/radio/RadioCsmaM.h"
#include "system/radio/RadioFrameM.h"
#include "system/radio/RadioLineM.h"
#include "system/radio/RadioLplM.h"
#include "system/radio/RadioMsgM.h"

inline constexpr const char* RadioC$MAC_VARIABLE = "PLEXA_MAC";
inline constexpr const char* RadioC$MAC_PREFIX = "PLEXA_MAC_";

// The run's MAC: the CSMA until start-up chooses.
extern const mac_driver_t* RadioC$mac;

// Once at start-up, from the application's Quil$Parameters$declare: the MACs it is built with
// (ending with a null pointer; the first is its default), of which PLEXA_MAC names the run's.
// A name it was not built with is refused with one line (exit -1); the chosen MAC's
// parameters are declared under PLEXA_MAC_. An application that never calls it is built with
// the CSMA alone.
void RadioC$Mac$choose(const mac_driver_t* const* built);

// The message layer over the MAC.
inline result_t RadioMsgM$Send$send(ZIR_MsgPtr msg) { return RadioC$mac->send(msg); }
// Each MAC over the message layer, the frame layer and the channel.
inline void RadioCsmaM$Send$sendDone(ZIR_MsgPtr msg, result_t success) { RadioMsgM$Send$sendDone(msg, success); }
inline ZIR_MsgPtr RadioCsmaM$Receive$receive(ZIR_MsgPtr msg) { return RadioMsgM$RadioReceive$receive(msg); }
inline result_t RadioCsmaM$Frame$send(ZIR_MsgPtr msg) { return RadioFrameM$Frame$send(msg, 0); }
inline void RadioCsmaM$Radio$power(bool on) { RadioLineM$Radio$power(on); }
inline bool RadioCsmaM$Radio$busy() { return ZIRH_radio_busy(); }
inline void RadioCsmaM$Radio$timer(int slots) { ZIRH_radio_timer_start(slots); }
inline void RadioLplM$Send$sendDone(ZIR_MsgPtr msg, result_t success) { RadioMsgM$Send$sendDone(msg, success); }
inline ZIR_MsgPtr RadioLplM$Receive$receive(ZIR_MsgPtr msg) { return RadioMsgM$RadioReceive$receive(msg); }
inline result_t RadioLplM$Frame$send(ZIR_MsgPtr msg, int32_t lead) { return RadioFrameM$Frame$send(msg, lead); }
inline void RadioLplM$Radio$power(bool on) { RadioLineM$Radio$power(on); }
inline bool RadioLplM$Radio$busy() { return ZIRH_radio_busy(); }
inline void RadioLplM$Radio$timer(int slots) { ZIRH_radio_timer_start(slots); }
inline void RadioLplM$Radio$timerStop() { ZIRH_radio_timer_stop(); }
// The frame layer over the MAC, and the line code over the frame layer.
inline void RadioFrameM$Frame$sendDone() { RadioC$mac->frame_sent(); }
inline ZIR_MsgPtr RadioFrameM$Frame$receive(ZIR_MsgPtr msg, uint16_t source) {
  return RadioC$mac->frame_received(msg, source);
}
inline void RadioLineM$Line$rxStart() { RadioFrameM$Line$rxStart(); }
inline bool RadioLineM$Line$rxByte(uint8_t byte, uint8_t flawed) { return RadioFrameM$Line$rxByte(byte, flawed); }
inline void RadioLineM$Line$rxLost() { RadioFrameM$Line$rxLost(); }
inline void RadioLineM$Line$sendDone() { RadioFrameM$Line$sendDone(); }

// StdControl of the whole stack, for the driver's fan-out: the MAC's, which keeps the radio
// on or off; stopped, the node's radio is off.
result_t RadioC$StdControl$init();
result_t RadioC$StdControl$start();
result_t RadioC$StdControl$stop();
inline constexpr std_control_t RadioC$StdControl = {RadioC$StdControl$init, RadioC$StdControl$start,
                                                  RadioC$StdControl$stop};
// Zeroes one node's variables of every layer, as the per-node reset does for each component.
void RadioC$initialise(int __kolt_mote);
// The figures of every layer and of the channel under them (the MAC chosen first, if the
// application has not).
void RadioC$Figures$declare();
