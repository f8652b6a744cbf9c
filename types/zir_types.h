// Node-system types shared by the components and the platform: results, flags and the
// 44-byte packet record that node code and the front-end protocol both use.
#pragma once

#include <cstddef>
#include <cstdint>

using result_t = uint8_t;
inline constexpr result_t FAIL = 0;
inline constexpr result_t SUCCESS = 1;

inline constexpr bool FALSE = false;
inline constexpr bool TRUE = true;

// FAIL as soon as either fails; both operations have already run when it is applied.
inline result_t rcombine(result_t r1, result_t r2) { return r1 == FAIL ? FAIL : r2; }

inline constexpr int DATA_LENGTH = 29;
inline constexpr uint16_t ZIR_BCAST_ADDR = 0xffff;
inline constexpr uint16_t ZIR_UART_ADDR = 0x7e;

// Little-endian on the wire, like every payload field; the layout is the in-memory image.
struct ZIR_Msg {
  uint16_t addr;                // destination; ZIR_BCAST_ADDR is every node
  uint8_t type;                 // message handler type
  uint8_t group;                // overwritten with ZIR_AM_GROUP on every injected packet
  uint8_t length;               // valid bytes in data
  int8_t data[DATA_LENGTH];
  uint16_t crc;                 // 1 once the receive hook has accepted it
  uint16_t strength;
  uint8_t ack;
  uint16_t time;                // after one padding byte
  uint8_t sendSecurityMode;
  uint8_t receiveSecurityMode;
};
using ZIR_MsgPtr = ZIR_Msg*;
static_assert(sizeof(ZIR_Msg) == 44);
static_assert(offsetof(ZIR_Msg, data) == 5);
static_assert(offsetof(ZIR_Msg, crc) == 34);
static_assert(offsetof(ZIR_Msg, ack) == 38);
static_assert(offsetof(ZIR_Msg, time) == 40);
static_assert(offsetof(ZIR_Msg, receiveSecurityMode) == 43);
