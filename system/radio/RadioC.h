// The radio stack, wired layer to layer: RadioMsgM (addresses, what the application sees)
// over RadioMacM (medium access) over RadioFrameM (frames, CRC) over RadioLineM (line
// code), over the platform's radio channel. An application wires only the top: it calls
// RadioMsgM$SendMsg$send and defines RadioMsgM$SendMsg$sendDone and
// RadioMsgM$ReceiveMsg$receive. Main thread only.
#pragma once

#include "system/radio/RadioFrameM.h"
#include "system/radio/RadioLineM.h"
#include "system/radio/RadioMacM.h"
#include "system/radio/RadioMsgM.h"

inline result_t RadioMsgM$Send$send(ZIR_MsgPtr msg) { return RadioMacM$Send$send(msg); }
inline void RadioMacM$Send$sendDone(ZIR_MsgPtr msg, result_t success) { RadioMsgM$Send$sendDone(msg, success); }
inline result_t RadioMacM$Frame$send(ZIR_MsgPtr msg) { return RadioFrameM$Frame$send(msg); }
inline void RadioFrameM$Frame$sendDone() { RadioMacM$Frame$sendDone(); }
inline ZIR_MsgPtr RadioFrameM$Frame$receive(ZIR_MsgPtr msg) { return RadioMsgM$RadioReceive$receive(msg); }
inline void RadioLineM$Line$rxStart() { RadioFrameM$Line$rxStart(); }
inline bool RadioLineM$Line$rxByte(uint8_t byte, uint8_t flawed) { return RadioFrameM$Line$rxByte(byte, flawed); }
inline void RadioLineM$Line$rxLost() { RadioFrameM$Line$rxLost(); }
inline void RadioLineM$Line$sendDone() { RadioFrameM$Line$sendDone(); }

// StdControl of the whole stack, for the driver's fan-out; the channel itself needs no start.
result_t RadioC$StdControl$init();
result_t RadioC$StdControl$start();
result_t RadioC$StdControl$stop();
// Zeroes one node's variables of every layer, as the per-node reset does for each component.
void RadioC$initialise(int __kolt_mote);
// The figures of every layer and of the channel under them.
void RadioC$Figures$declare();
