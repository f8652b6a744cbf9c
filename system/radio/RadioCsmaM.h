// Medium access with carrier sense, the radio always on while the node is: one packet at a
// time per node. A send first waits a random number of bit times, then listens; a busy
// channel means another random wait, from a window that doubles with each try, until the
// channel is clear or the tries are spent (system/radio/RadioBackoff.h). PLEXA_MAC=csma, the
// default. Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "interfaces/Mac.h"
#include "platform/pc/params.h"
#include "platform/pc/quil_state.h"
#include "types/zir_types.h"

// Its parameters, PLEXA_MAC_<NAME>; an application may set other defaults before the run
// reads them.
extern param_t RadioCsmaM$backoffWindow;  // BACKOFF_WINDOW: bit times of the wait before the first listen, 64
extern param_t RadioCsmaM$tries;          // TRIES: listens before the packet is given up, 10

inline constexpr uint8_t RadioCsmaM$IDLE = 0;
inline constexpr uint8_t RadioCsmaM$WAITING = 1;
inline constexpr uint8_t RadioCsmaM$SENDING = 2;

struct RadioCsmaM$state_t {
  ZIR_MsgPtr msg;  // the packet handed to send, until sendDone
  uint8_t state;
  uint8_t tries;   // listens that found the channel busy
};
extern std::array<RadioCsmaM$state_t, ZIRNODES> RadioCsmaM$state;

extern const mac_driver_t RadioCsmaM$mac;

// Mac: the message layer's view. FAIL while a packet is still on its way.
result_t RadioCsmaM$Send$send(ZIR_MsgPtr msg);
// What the layers below signal.
void RadioCsmaM$Radio$fired();
void RadioCsmaM$Frame$sendDone();
// Its figures: backoffs (a busy channel, another wait), packets_dropped (busy at every try),
// under RadioMac, whichever MAC the run has.
void RadioCsmaM$Figures$declare();
