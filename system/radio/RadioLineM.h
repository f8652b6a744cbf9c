// The radio's line code: a frame's bytes become bits for the channel (a preamble, a start
// symbol, then each byte MSB first in Manchester: 1 as 10, 0 as 01), and the bits a node
// hears become bytes again once the start symbol is found. Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/quil_state.h"
#include "types/zir_types.h"

inline constexpr int RadioLineM$PREAMBLE_BITS = 12;                // 101010101010
inline constexpr uint16_t RadioLineM$START_SYMBOL = 0xE2;           // 11100010
// What a receiver looks for: the preamble's last 4 bits and the start symbol. Its run of
// three 1s and three 0s never occurs in Manchester or in the preamble, nor in their
// complement (a link that inverts every bit), so a frame is found only at its start.
inline constexpr uint16_t RadioLineM$SYNC_PATTERN = 0xAE2;
inline constexpr uint16_t RadioLineM$SYNC_MASK = 0xFFF;
inline constexpr int RadioLineM$MAX_BYTES = 5 + 2 + DATA_LENGTH + 2;  // header, source, data, CRC
inline constexpr int RadioLineM$MAX_BITS = RadioLineM$PREAMBLE_BITS + 8 + 16 * RadioLineM$MAX_BYTES;

struct RadioLineM$state_t {
  uint8_t tx[RadioLineM$MAX_BITS];  // the frame on the air, one bit a byte
  uint16_t shift;                   // the last bits heard while looking for a frame
  uint8_t synced;                   // 1: inside a frame, reading bit pairs
  uint8_t half;                     // 1: the pair's first bit is in `first`
  uint8_t first;
  uint8_t nbits;                    // bits of `byte` read so far
  uint8_t byte;
  uint8_t flawed;                   // pairs of `byte` that were no Manchester pair
};
extern std::array<RadioLineM$state_t, ZIRNODES> RadioLineM$state;

// Codes `len` bytes into `bits` (room for RadioLineM$MAX_BITS); the number of bits.
int RadioLineM$encode(const uint8_t* bytes, int len, uint8_t* bits);

// Line: the frame layer's view. `lead`: preamble bits before the frame's own (even).
result_t RadioLineM$Line$send(const uint8_t* bytes, int len, int32_t lead);  // FAIL above MAX_BYTES
// The radio on or off, for the MAC: switched off, the line code forgets a frame it was in.
void RadioLineM$Radio$power(bool on);
// Radio: what the channel signals.
void RadioLineM$Radio$bit(char bit);
void RadioLineM$Radio$quiet();
void RadioLineM$Radio$sent();
