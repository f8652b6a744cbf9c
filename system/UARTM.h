// The serial port of each node: SendMsg over the node's UART. A sent packet reaches the
// front ends as AM_UARTMSGSENTEVENT once its bytes have left the port, then sendDone is
// signalled. Packets that arrive on the port come through Quil$UARTReceiveMsg$receive.
// Per-node state, main thread only.
#pragma once

#include <cstdint>

#include "interfaces/SendMsg.h"
#include "platform/pc/events.h"
#include "types/node_state.h"
#include "types/zir_types.h"

// 57600 baud, ten bits a byte (start, eight data bits, stop): 694 ticks a byte. A packet
// takes its five header bytes, its `length` data bytes and two checksum bytes on the line.
inline constexpr int64_t UARTM$TICKS_PER_BYTE = 694;
inline constexpr int UARTM$FRAME_BYTES = 7;  // header and checksum around the data

struct UARTM$node_t {
  event_t* UARTM$sending;  // the packet's completion event while one is on the line, or null
};
UARTM$node_t& UARTM$node(int n);  // defined by the application, in its node record
inline constexpr ZIR_node_array<UARTM$node_t, UARTM$node, &UARTM$node_t::UARTM$sending> UARTM$sending{};

// Fills in addr, length and group (ZIR_AM_GROUP) and sends the packet; FAIL while a
// packet is still on the line or when length is above DATA_LENGTH.
result_t UARTM$SendMsg$send(uint16_t address, uint8_t length, ZIR_MsgPtr msg);
// Defined by the application's wiring: the buffer comes back after the packet has gone.
result_t UARTM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success);

void UARTM$sent_handle(event_t* event, ZIR_state_t* state);  // the completion event
void UARTM$Figures$declare();  // packets_sent: packets whose bytes have left the port
