// The flood's wiring: FloodM's per-node state, what FloodM provides (its handlers, which
// Flood.cc hooks to the driver and the services), and each service operation it uses,
// forwarded to the component that provides it. Main thread only.
#pragma once

#include <cstdint>

#include "interfaces/StdControl.h"
#include "system/LedsC.h"
#include "system/radio/RadioC.h"
#include "system/TimerM.h"
#include "types/zir_types.h"

// FloodM's per-node state, one part of each node's record (Flood.cc).
struct FloodM$node_t {
  uint16_t FloodM$seq;      // the newest flood this node has sent or heard
  uint8_t FloodM$hops;      // how far that flood had come when it reached this node
  bool FloodM$heard;        // a flood has reached this node since it started
  bool FloodM$sending;      // the radio holds FloodM$packet until its sendDone
  bool FloodM$green;        // the green LED, switched with every new flood
  ZIR_Msg FloodM$packet;    // the packet floods are sent from
};
FloodM$node_t& FloodM$node(int n);

// Provided by FloodM.
result_t FloodM$StdControl$init();
result_t FloodM$StdControl$start();
result_t FloodM$StdControl$stop();
inline constexpr std_control_t FloodM$StdControl = {FloodM$StdControl$init, FloodM$StdControl$start,
                                                  FloodM$StdControl$stop};
result_t FloodM$Period$fired();
result_t FloodM$Delay$fired();
result_t FloodM$RadioSend$sendDone(ZIR_MsgPtr msg, result_t success);
ZIR_MsgPtr FloodM$ReceiveMsg$receive(ZIR_MsgPtr msg);

// Used by FloodM: timer 0 is the origin's period, timer 1 a node's delay before it relays.
inline result_t FloodM$Period$start(int8_t type, uint32_t interval) { return TimerM$Timer$start(0, type, interval); }
inline result_t FloodM$Period$stop() { return TimerM$Timer$stop(0); }
inline result_t FloodM$Delay$start(int8_t type, uint32_t interval) { return TimerM$Timer$start(1, type, interval); }
inline result_t FloodM$Delay$stop() { return TimerM$Timer$stop(1); }
using FloodM$Leds = LedsC$Leds;  // FloodM$Leds::redOn() and the others
inline result_t FloodM$RadioSend$send(uint16_t address, uint8_t length, ZIR_MsgPtr msg) {
  return RadioMsgM$SendMsg$send(address, length, msg);
}
