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

// Types 0 to 4 are events (simulator to front end), 5 to 10 commands; 11 asks for typed
// records, 12 to 17 are those records, sent only to an event connection they were asked for.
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
inline constexpr uint16_t AM_RECORDSCOMMAND = 11;
inline constexpr uint16_t AM_RECORDSBEGINEVENT = 12;
inline constexpr uint16_t AM_FRAMEEVENT = 13;
inline constexpr uint16_t AM_RECEPTIONEVENT = 14;
inline constexpr uint16_t AM_RADIOSTATEEVENT = 15;
inline constexpr uint16_t AM_ATTRIBUTEEVENT = 16;
inline constexpr uint16_t AM_FIGUREEVENT = 17;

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

// ---- typed records ----------------------------------------------------------------------
// What the simulator knows beside its debug text, as records: sent on an event connection
// only after a RecordsCommand named it, each acknowledged like any event.

// The kinds a front end asks for, as bits.
inline constexpr uint16_t RECORD_FRAMES = 1;        // AM_FRAMEEVENT
inline constexpr uint16_t RECORD_RECEPTIONS = 2;    // AM_RECEPTIONEVENT
inline constexpr uint16_t RECORD_RADIO_STATES = 4;  // AM_RADIOSTATEEVENT
inline constexpr uint16_t RECORD_ATTRIBUTES = 8;    // AM_ATTRIBUTEEVENT
inline constexpr uint16_t RECORD_FIGURES = 16;      // AM_FIGUREEVENT
inline constexpr uint16_t RECORD_ALL = 31;

// The request, on the command port. Header: moteID 0 (a program that has no records treats
// the command as one of a type it does not know, and queues it for that node), time unused:
// it is taken on arrival.
struct RecordsCommand {
  uint16_t eventPort;       // the local TCP port of the event connection, as the front end sees it
  uint16_t kinds;           // RECORD_ bits
  uint32_t figureInterval;  // simulated milliseconds between figure records; with RECORD_FIGURES, not 0
};
static_assert(sizeof(RecordsCommand) == 8 && offsetof(RecordsCommand, figureInterval) == 4);

// The first record on a connection, sent before the next event once the request is taken.
// Header: moteID 65535, time from which records come.
struct RecordsBeginEvent {
  uint16_t kinds;           // what was granted: RECORD_FIGURES only in a run that records figures
  uint32_t figureInterval;  // after two padding bytes; as asked
};
static_assert(sizeof(RecordsBeginEvent) == 8 && offsetof(RecordsBeginEvent, figureInterval) == 4);

// A frame handed to the radio; its first bit goes on the air at the next bit slot (100 ticks
// a bit). Header: moteID the sender, time when it was handed over.
struct FrameEvent {
  uint32_t frame;    // its number in the run, from 1: the receptions name it
  uint32_t bits;     // bits it puts on the air, any preamble included
  ZIR_Msg packet;    // the packet it carries
  uint16_t reached;  // nodes it reaches: each gets a reception record; two padding bytes follow
};
static_assert(sizeof(FrameEvent) == 56 && offsetof(FrameEvent, packet) == 8 && offsetof(FrameEvent, reached) == 52);

inline constexpr uint8_t RECEPTION_RECEIVED = 0;  // whole, with a good checksum
inline constexpr uint8_t RECEPTION_CRC = 1;       // whole, with a wrong checksum
inline constexpr uint8_t RECEPTION_CUT = 2;       // it ended early: a length out of range, the signal gone
inline constexpr uint8_t RECEPTION_NOTHING = 3;   // nothing of it was read: a collision, the node was sending
inline constexpr uint8_t RECEPTION_RADIO_OFF = 4; // the node, or its radio, was off
inline constexpr uint8_t RECEPTION_OUTCOMES = 5;

// What became of a frame at one node it reached. Header: moteID that node, time when its
// outcome was known (no later than its frame's end, but a cut found after it).
struct ReceptionEvent {
  uint32_t frame;   // the FrameEvent's number
  uint16_t sender;
  uint8_t outcome;  // RECEPTION_
};
static_assert(sizeof(ReceptionEvent) == 8 && offsetof(ReceptionEvent, outcome) == 6);

inline constexpr uint8_t RADIO_OFF = 0;       // hears nothing, sends nothing
inline constexpr uint8_t RADIO_LISTEN = 1;    // on, taking in no frame
inline constexpr uint8_t RADIO_RECEIVE = 2;   // inside a frame that reaches it
inline constexpr uint8_t RADIO_TRANSMIT = 3;  // its own frame is on the air
inline constexpr uint8_t RADIO_STATES_ON_WIRE = 4;

// A node's radio entered a state. Header: moteID the node, time of the change.
struct RadioStateEvent {
  uint8_t state;  // RADIO_
};
static_assert(sizeof(RadioStateEvent) == 1);

inline constexpr int ATTRIBUTE_NAME_BYTES = 24;  // the NUL included: names of 23 characters
inline constexpr int ATTRIBUTE_TEXT_BYTES = 64;  // texts of 63 characters
inline constexpr uint8_t ATTRIBUTE_NUMBER = 0;
inline constexpr uint8_t ATTRIBUTE_TEXT = 1;
inline constexpr uint8_t ATTRIBUTE_NODE = 2;     // a relation to another node, drawn by views ("parent")
inline constexpr uint8_t ATTRIBUTE_NAME_CUT = 1;  // `cut` bits
inline constexpr uint8_t ATTRIBUTE_TEXT_CUT = 2;
inline constexpr uint16_t ATTRIBUTE_NO_NODE = 0xffff;

// A node application set one of its node's attributes. Header: moteID the node, time of the update.
struct AttributeEvent {
  char name[ATTRIBUTE_NAME_BYTES];  // NUL-terminated, cut to fit
  uint8_t kind;                     // ATTRIBUTE_
  uint8_t cut;                      // ATTRIBUTE_NAME_CUT | ATTRIBUTE_TEXT_CUT: what was cut to fit
  uint16_t node;                    // ATTRIBUTE_NODE: the other node; ATTRIBUTE_NO_NODE for none
  uint32_t cuts;                    // the node's attribute records cut so far, this one included
  double number;                    // ATTRIBUTE_NUMBER
  char text[ATTRIBUTE_TEXT_BYTES];  // ATTRIBUTE_TEXT: NUL-terminated, cut to fit
};
static_assert(sizeof(AttributeEvent) == 104 && offsetof(AttributeEvent, kind) == 24 &&
              offsetof(AttributeEvent, node) == 26 && offsetof(AttributeEvent, cuts) == 28 &&
              offsetof(AttributeEvent, number) == 32 && offsetof(AttributeEvent, text) == 40);

inline constexpr int FIGURE_MODULE_BYTES = 24;
inline constexpr int FIGURE_NAME_BYTES = 32;
inline constexpr int FIGURE_VALUES_MAX = 1024;  // values in one record; more nodes take more records
inline constexpr uint8_t FIGURE_COUNT = 0;      // a count
inline constexpr uint8_t FIGURE_TIME = 1;       // a time, in seconds
inline constexpr uint8_t FIGURE_SAMPLE = 2;     // the mean of the samples taken; NaN before any
inline constexpr uint8_t FIGURE_VECTOR = 3;     // the series' latest point; NaN before any
inline constexpr uint8_t FIGURE_VALUE = 4;      // a value that is set (an energy); NaN before any
inline constexpr uint8_t FIGURE_NETWORK = 5;    // one value of the whole network: moteID 65535, one value

// A declared figure's value at each of a run of nodes, at the interval asked for. Header:
// moteID the first node, time of the values. The record is followed by `count` values,
// IEEE 754 doubles, little-endian, for nodes moteID to moteID + count - 1.
struct FigureEvent {
  char module[FIGURE_MODULE_BYTES];  // the component, "RadioMac"; NUL-terminated, cut to fit
  char name[FIGURE_NAME_BYTES];      // the figure, "backoffs"; likewise
  uint8_t kind;                      // FIGURE_
  uint8_t cut;                       // 1: the module or the name was cut to fit
  uint16_t count;                    // values that follow, at most FIGURE_VALUES_MAX
};
static_assert(sizeof(FigureEvent) == 60 && offsetof(FigureEvent, kind) == 56 && offsetof(FigureEvent, count) == 58);
inline constexpr int FIGURE_VALUES_OFFSET = 64;  // the values begin here, after four padding bytes

// Payload bytes the simulator sends with each event type (a figure record's values come
// after these); -1 for types that are not events.
inline constexpr int eventPayloadSize(uint16_t type) {
  switch (type) {
    case AM_DEBUGMSGEVENT: return sizeof(DebugMsgEvent);
    case AM_RADIOMSGSENTEVENT: return sizeof(RadioMsgSentEvent);
    case AM_UARTMSGSENTEVENT: return sizeof(UARTMsgSentEvent);
    case AM_ADCDATAREADYEVENT: return sizeof(ADCDataReadyEvent);
    case AM_PLEXAINITEVENT: return sizeof(PlexaInitEvent);
    case AM_RECORDSBEGINEVENT: return sizeof(RecordsBeginEvent);
    case AM_FRAMEEVENT: return sizeof(FrameEvent);
    case AM_RECEPTIONEVENT: return sizeof(ReceptionEvent);
    case AM_RADIOSTATEEVENT: return sizeof(RadioStateEvent);
    case AM_ATTRIBUTEEVENT: return sizeof(AttributeEvent);
    case AM_FIGUREEVENT: return FIGURE_VALUES_OFFSET;  // the least: its values follow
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
    case AM_RECORDSCOMMAND: return sizeof(RecordsCommand);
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
