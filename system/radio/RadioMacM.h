// Medium access of the radio: one packet at a time per node. A send first waits a random
// number of bit times, then listens; a busy channel means another random wait, from a
// window that doubles with each try, until the channel is clear or MAX_TRIES have failed.
// Every wait is drawn from rand(), only when a packet is sent. Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/quil_state.h"
#include "types/zir_types.h"

inline constexpr int RadioMacM$FIRST_WINDOW = 64;   // bit times of the wait before the first listen
inline constexpr int RadioMacM$MAX_WINDOW_SHIFT = 4;  // the busy window stops doubling at 16 x 64
inline constexpr int RadioMacM$MAX_TRIES = 10;

inline constexpr uint8_t RadioMacM$IDLE = 0;
inline constexpr uint8_t RadioMacM$WAITING = 1;
inline constexpr uint8_t RadioMacM$SENDING = 2;

struct RadioMacM$state_t {
  ZIR_MsgPtr msg;  // the packet handed to send, until sendDone
  uint8_t state;
  uint8_t tries;   // listens that found the channel busy
};
extern std::array<RadioMacM$state_t, ZIRNODES> RadioMacM$state;

// Send: the message layer's view. FAIL while a packet is still on its way.
result_t RadioMacM$Send$send(ZIR_MsgPtr msg);
// What the layers below signal.
void RadioMacM$Timer$fired();
void RadioMacM$Frame$sendDone();
// Its figures: backoffs (a busy channel, another wait), packets_dropped (busy at every try).
void RadioMacM$Figures$declare();
