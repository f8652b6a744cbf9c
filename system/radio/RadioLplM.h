// Low-power listening: every node's radio sleeps, and wakes once a check interval to sample
// the channel for a few bit times. A sender puts a preamble longer than the check interval
// before its frame, so that every neighbour's check falls inside it; a node whose check finds
// the channel busy stays on until the frame has been heard (or the channel is quiet again, or
// a timeout has passed), then sleeps. The preamble is a long run of the frame's own preamble
// bits, real bits on the air. After sending, a node listens for the listen window; a unicast
// to a node known to be in its window (the node whose frame it has just received, an
// acknowledgement's case) goes with the frame's own short preamble, which is why this MAC's
// frames carry their sender's address. Medium access is the CSMA's: a random wait, a listen,
// a window that doubles while the channel is busy. PLEXA_MAC=lpl. Per-node state, main
// thread only.
#pragma once

#include <array>
#include <cstdint>

#include "interfaces/Mac.h"
#include "platform/pc/params.h"
#include "platform/pc/quil_state.h"
#include "types/zir_types.h"

// Its parameters, PLEXA_MAC_<NAME>; an application may set other defaults before the run
// reads them.
extern param_t RadioLplM$checkInterval;  // CHECK_INTERVAL: between two wake-ups, 100ms
extern param_t RadioLplM$sampleBits;     // SAMPLE_BITS: bit times the radio listens at each, 8
extern param_t RadioLplM$listenWindow;   // LISTEN_WINDOW: the radio on after sending, 10ms
extern param_t RadioLplM$backoffWindow;  // BACKOFF_WINDOW: bit times of the wait before the first listen, 64
extern param_t RadioLplM$tries;          // TRIES: listens before a packet is given up, 10

inline constexpr uint8_t RadioLplM$SLEEPING = 0;   // radio off until the next check
inline constexpr uint8_t RadioLplM$CHECKING = 1;   // on, sampling for SAMPLE_BITS
inline constexpr uint8_t RadioLplM$HEARING = 2;    // on for a frame the check found
inline constexpr uint8_t RadioLplM$WAITING = 3;    // on, a packet waiting to listen and send
inline constexpr uint8_t RadioLplM$SENDING = 4;
inline constexpr uint8_t RadioLplM$LISTENING = 5;  // on for the listen window after sending

struct RadioLplM$state_t {
  ZIR_MsgPtr msg;       // the packet handed to send, until sendDone
  int64_t nextCheck;    // bit slot of the next check
  int64_t heardAt;      // bit slot at which the last frame was received...
  uint16_t heardFrom;   // ...and its sender, in its listen window for a while after
  uint8_t state;
  uint8_t tries;        // listens that found the channel busy
};
extern std::array<RadioLplM$state_t, ZIRNODES> RadioLplM$state;

extern const mac_driver_t RadioLplM$mac;

// The preamble before a frame to a node that may be asleep: the check interval and the sample,
// so that a check falls inside it whenever it starts; in bits, an even number.
int32_t RadioLplM$longPreamble();
// How long a node whose check found the channel busy stays on at most for the frame: the long
// preamble and the longest frame, in bit times.
int32_t RadioLplM$hearingBits();

// Mac: the message layer's view. FAIL while a packet is still on its way.
result_t RadioLplM$Send$send(ZIR_MsgPtr msg);
// Its figures, under RadioMac: backoffs and packets_dropped (as the CSMA's), checks (wake-ups),
// checks_busy (those that found a frame on the air), preambles_long, preambles_short.
void RadioLplM$Figures$declare();
