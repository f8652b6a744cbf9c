// The radio's frames: a packet's header (addr, type, group, length), the sender's address
// when the run's MAC wants it (RadioFrameM$carrySource), its `length` data bytes, then a
// CRC-16 over them, low byte first. A received frame whose CRC fails is dropped; a good one is
// copied into the node's receive buffer and handed up. Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/quil_state.h"
#include "system/radio/RadioLineM.h"
#include "types/zir_types.h"

inline constexpr int RadioFrameM$HEADER_BYTES = 5;
inline constexpr int RadioFrameM$SOURCE_BYTES = 2;  // little-endian, after the header

// Whether the run's frames carry their sender's address: set at start-up from the MAC, the
// same for every node (a receiver must know where the data begins).
extern bool RadioFrameM$carrySource;

struct RadioFrameM$state_t {
  uint8_t tx[RadioLineM$MAX_BYTES];  // the frame being sent
  uint8_t rx[RadioLineM$MAX_BYTES];  // the frame being received
  uint8_t rxCount;                   // bytes of rx so far
  uint8_t rxWanted;                  // its whole length, once the header is in
  uint16_t rxFlawed;                 // its bit pairs that were no Manchester pair
  ZIR_MsgPtr rxMsg;                  // where the next good frame goes; null: into `own`
  ZIR_Msg own;
};
extern std::array<RadioFrameM$state_t, ZIRNODES> RadioFrameM$state;

// CRC-16 with the polynomial 0x1021, starting from 0xFFFF, bits MSB first, nothing
// inverted at the end (so "123456789" gives 0x29B1).
uint16_t RadioFrameM$crc16(const uint8_t* bytes, int len);
// The frame of msg as the current node sends it: header, source (when carried), data and
// CRC; the number of bytes, or -1 when msg->length is above DATA_LENGTH.
int RadioFrameM$frame(const ZIR_Msg* msg, uint8_t* bytes);

// Frame: the medium access layer's view (interfaces/RadioFrame.h).
result_t RadioFrameM$Frame$send(ZIR_MsgPtr msg, int32_t lead);  // FAIL when msg->length is above DATA_LENGTH
// Line: what the line code signals.
void RadioFrameM$Line$rxStart();
bool RadioFrameM$Line$rxByte(uint8_t byte, uint8_t flawed);  // false: the frame is complete or dropped
void RadioFrameM$Line$rxLost();
void RadioFrameM$Line$sendDone();
// Its figures: frames_sent, frames_received (a good CRC), crc_drops, length_drops (a header
// whose length is too large), frames_cut (the frame stopped before its end).
void RadioFrameM$Figures$declare();
