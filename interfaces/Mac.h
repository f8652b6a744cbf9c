// Mac: medium access, between the message layer above it and the frame layer and the radio
// below it (RadioFrame, RadioPower). The message layer's view:
//   command result_t send(ZIR_MsgPtr msg);                  FAIL while the node's last packet is on its way
//   event void sendDone(ZIR_MsgPtr msg, result_t success);  FAIL: given up (the channel stayed busy)
//   event ZIR_MsgPtr receive(ZIR_MsgPtr msg);               a good frame; returns the buffer for the next
// A MAC is one table of these functions; an application is built with one or several, and
// the run takes one of them at start-up (PLEXA_MAC). Every operation runs as the node concerned.
#pragma once

#include <cstdint>

#include "types/zir_types.h"

struct param_t;

struct mac_driver_t {
  const char* name;            // as PLEXA_MAC names it: "csma"
  param_t* const* params;      // its PLEXA_MAC_<NAME> parameters, ending with a null pointer
  bool frames_carry_source;    // its frames carry their sender's address (RadioFrame)
  void (*declare_figures)();   // once at start-up, before any node boots
  void (*initialise)(int node);  // zeroes the node's state, as the per-node reset does for a component
  result_t (*init)();
  result_t (*start)();         // into its initial state, the node's radio on or off as it keeps it
  result_t (*stop)();          // the node is off: so is its radio
  // Mac, from the message layer.
  result_t (*send)(ZIR_MsgPtr msg);
  // RadioFrame and RadioPower, from below.
  void (*frame_sent)();
  ZIR_MsgPtr (*frame_received)(ZIR_MsgPtr msg, uint16_t source);
  void (*timer_fired)();
  void (*channel_quiet)();
};
