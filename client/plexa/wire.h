// The front-end wire protocol: ports, message type numbers, the 14-byte header, the
// payload records, the packet record and the text form of simulated time.
// Standard headers only: the simulator and every front end compile this one definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The node limit is chosen when the project is built (-DPLEXA_MAX_NODES=N); a program built
// against this header alone gets the default. 65535 is no node: it is the broadcast address
// and the node of the start-up event.
#ifndef PLEXA_MAX_NODES
#define PLEXA_MAX_NODES 1000
#endif
inline constexpr int ZIRNODES = PLEXA_MAX_NODES;  // node numbers run from 0 to ZIRNODES - 1
static_assert(ZIRNODES >= 1 && ZIRNODES < 65535, "node numbers travel in 16 bits, 65535 excluded");
inline constexpr int64_t TICKS_PER_SECOND = 4000000;  // the unit of every time: 4 MHz ticks

inline constexpr int COMMAND_PORT = 10584;  // front end -> simulator, on 127.0.0.1
inline constexpr int EVENT_PORT = 10585;    // simulator -> front end, on 127.0.0.1

// Types 0 to 4 are events (simulator to front end), 5 to 10 commands.
inline constexpr uint16_t AM_DEBUGMSGEVENT = 0;
inline constexpr uint16_t AM_RADIOMSGSENTEVENT = 1;
inline constexpr uint16_t AM_UARTMSGSENTEVENT = 2;
inline constexpr uint16_t AM_ADCDATAREADYEVENT = 3;
inline constexpr uint16_t AM_PLEXAINITEVENT = 4;
inline constexpr uint16_t AM_TURNONMOTECOMMAND = 5;
inline constexpr uint16_t AM_TURNOFFMOTECOMMAND = 6;
inline constexpr uint16_t AM_RADIOMSGSENDCOMMAND = 7;
inline constexpr uint16_t AM_UARTMSGSENDCOMMAND = 8;
inline constexpr uint16_t AM_SETLINKPROBCOMMAND = 9;
inline constexpr uint16_t AM_SETADCPORTVALUECOMMAND = 10;

inline constexpr int GUI_MSG_HEADER_LENGTH = 14;  // big-endian msgType, moteID, time, payLoadLen

// The decoded header; converted field by field, never copied to the wire whole.
struct GuiMsg {
  uint16_t msgType;
  uint16_t moteID;     // 65535 in the start-up event
  int64_t time;        // ticks
  uint16_t payLoadLen;
};

inline constexpr int DATA_LENGTH = 29;
inline constexpr uint16_t ZIR_BCAST_ADDR = 0xffff;
inline constexpr uint16_t ZIR_UART_ADDR = 0x7e;

// The packet record of node code and of four payloads. Little-endian on the wire, like
// every payload field; the layout is the in-memory image on a little-endian host.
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

// Payload records: the wire carries their images, little-endian, padding included.
struct DebugMsgEvent {
  char debugMessage[512];  // NUL-terminated, at most 511 characters
};
struct RadioMsgSentEvent {
  ZIR_Msg message;
};
struct UARTMsgSentEvent {
  ZIR_Msg message;
};
struct ADCDataReadyEvent {
  uint8_t port;
  uint16_t data;  // after one padding byte
};
struct PlexaInitEvent {
  int32_t numMotes;  // nodes named on the command line, not those booted
};
struct TurnOnMoteCommand {};   // the node and the moment are the header's
struct TurnOffMoteCommand {};
struct RadioMsgSendCommand {
  ZIR_Msg message;
};
struct UARTMsgSendCommand {
  ZIR_Msg message;
};
struct SetLinkProbCommand {
  uint16_t moteReceiver;  // the sender is the header's moteID
  uint32_t scaledProb;    // bit-error probability x 10000, after two padding bytes
};
struct SetADCPortValueCommand {
  uint8_t port;
  uint16_t value;  // after one padding byte
};
static_assert(sizeof(DebugMsgEvent) == 512);
static_assert(sizeof(RadioMsgSentEvent) == 44 && sizeof(UARTMsgSentEvent) == 44);
static_assert(sizeof(ADCDataReadyEvent) == 4 && offsetof(ADCDataReadyEvent, data) == 2);
static_assert(sizeof(PlexaInitEvent) == 4);
static_assert(sizeof(RadioMsgSendCommand) == 44 && sizeof(UARTMsgSendCommand) == 44);
static_assert(sizeof(SetLinkProbCommand) == 8 && offsetof(SetLinkProbCommand, scaledProb) == 4);
static_assert(sizeof(SetADCPortValueCommand) == 4 && offsetof(SetADCPortValueCommand, value) == 2);

// Payload bytes the simulator sends with each event type; -1 for types that are not events.
inline constexpr int eventPayloadSize(uint16_t type) {
  switch (type) {
    case AM_DEBUGMSGEVENT: return sizeof(DebugMsgEvent);
    case AM_RADIOMSGSENTEVENT: return sizeof(RadioMsgSentEvent);
    case AM_UARTMSGSENTEVENT: return sizeof(UARTMsgSentEvent);
    case AM_ADCDATAREADYEVENT: return sizeof(ADCDataReadyEvent);
    case AM_PLEXAINITEVENT: return sizeof(PlexaInitEvent);
    default: return -1;
  }
}

// Payload bytes of the record the simulator reads for each command type; -1 for others.
inline constexpr int commandPayloadSize(uint16_t type) {
  switch (type) {
    case AM_TURNONMOTECOMMAND:
    case AM_TURNOFFMOTECOMMAND: return 0;
    case AM_RADIOMSGSENDCOMMAND: return sizeof(RadioMsgSendCommand);
    case AM_UARTMSGSENDCOMMAND: return sizeof(UARTMsgSendCommand);
    case AM_SETLINKPROBCOMMAND: return sizeof(SetLinkProbCommand);
    case AM_SETADCPORTVALUECOMMAND: return sizeof(SetADCPortValueCommand);
    default: return -1;
  }
}

// The header is big-endian on every host, so it is written and read byte by byte rather
// than through the host's order.
inline void encodeGuiMsg(const GuiMsg& msg, uint8_t* out) {
  out[0] = static_cast<uint8_t>(msg.msgType >> 8);
  out[1] = static_cast<uint8_t>(msg.msgType);
  out[2] = static_cast<uint8_t>(msg.moteID >> 8);
  out[3] = static_cast<uint8_t>(msg.moteID);
  uint64_t t = static_cast<uint64_t>(msg.time);
  for (int i = 11; i >= 4; i--) {
    out[i] = static_cast<uint8_t>(t);
    t >>= 8;
  }
  out[12] = static_cast<uint8_t>(msg.payLoadLen >> 8);
  out[13] = static_cast<uint8_t>(msg.payLoadLen);
}

inline GuiMsg decodeGuiMsg(const uint8_t* in) {
  uint64_t t = 0;
  for (int i = 4; i < 12; i++) t = (t << 8) | in[i];
  return GuiMsg{static_cast<uint16_t>((in[0] << 8) | in[1]), static_cast<uint16_t>((in[2] << 8) | in[3]),
                static_cast<int64_t>(t), static_cast<uint16_t>((in[12] << 8) | in[13])};
}

// Time text "%i:%i:%i.%08i" (hours, minutes, seconds, hundred-millionths; hours do not
// wrap); bounded like snprintf, returning the full length.
inline int printOtherTime(char* buf, int len, int64_t ftime) {
  int64_t fraction = (ftime % TICKS_PER_SECOND) * 25;
  int total_seconds = static_cast<int>(ftime / TICKS_PER_SECOND);
  int total_minutes = total_seconds / 60;
  int hours = total_minutes / 60;
// Cutting the text to the buffer is the contract, so g++ need not warn where it inlines
// a call with a short buffer.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
  return std::snprintf(buf, len < 0 ? 0 : static_cast<size_t>(len), "%i:%i:%i.%08i", hours,
                       total_minutes % 60, total_seconds % 60, static_cast<int>(fraction));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}
