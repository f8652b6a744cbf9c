// The sensing application: every node samples an ADC port and sends each reading up a tree
// toward node 0, which writes it to its serial port. The tree grows from periodic beacons
// carrying the hop count; readings travel hop by hop with an acknowledgement, retries,
// duplicate suppression and a bounded forwarding queue. Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "types/node_state.h"
#include "types/zir_types.h"

// The node all readings go to.
inline constexpr uint16_t SenseM$SINK = 0;
inline constexpr uint8_t SenseM$ADC_PORT = 1;

// Everything runs on one repeating timer of 1/16 s (64 clock counts of 1/1024 s).
inline constexpr uint32_t SenseM$TICK_COUNTS = 64;
inline constexpr uint32_t SenseM$BEACON_TICKS = 32;     // 2 s between beacons, give or take
inline constexpr uint32_t SenseM$SAMPLE_TICKS = 160;    // 10 s between readings, give or take
inline constexpr uint32_t SenseM$JITTER = 8;            // ... -4 to +3 ticks, drawn each time
inline constexpr uint32_t SenseM$NEIGHBOUR_TICKS = 120; // a neighbour unheard for 7.5 s is gone
inline constexpr uint32_t SenseM$ACK_TICKS = 2;         // wait 1/16 to 1/8 s for an acknowledgement
inline constexpr uint32_t SenseM$BLOCK_TICKS = 480;     // a parent that took nothing is passed over for 30 s
inline constexpr uint8_t SenseM$BLOCK_FAILURES = 3;     // ... after this many readings in a row
inline constexpr uint8_t SenseM$MAX_TRIES = 5;
inline constexpr uint8_t SenseM$MIN_QUALITY = 100;      // a parent is heard better than this
inline constexpr uint8_t SenseM$NO_ROUTE = 255;         // hop count of a node without a route
inline constexpr uint8_t SenseM$MAX_HOPS = 16;          // a longer route counts as none

inline constexpr int SenseM$NEIGHBOURS = 16;
inline constexpr int SenseM$QUEUE = 8;
inline constexpr int SenseM$RECENT = 32;

// Packet types on the air, and the one on the serial port.
inline constexpr uint8_t SenseM$BEACON_TYPE = 20;   // from u16, hops u8, parent u16, seq u16
inline constexpr uint8_t SenseM$DATA_TYPE = 21;     // from u16, origin u16, seq u16, reading u16, hops u8
inline constexpr uint8_t SenseM$ACK_TYPE = 22;      // from u16, origin u16, seq u16
inline constexpr uint8_t SenseM$READING_TYPE = 23;  // origin u16, seq u16, reading u16, hops u8

struct SenseM$neighbour_t {
  uint16_t addr;
  uint16_t parent;   // its parent, so that a node never picks its own child
  uint16_t lastSeq;  // of its last beacon
  uint8_t hops;
  uint8_t quality;   // beacons heard, an average over the last few: 255 all, 0 none
  uint32_t heardAt;  // tick of its last beacon
  uint32_t blockedUntil;  // not a parent before this tick: it took nothing we sent
  uint8_t failures;       // readings in a row it never acknowledged
  bool used;
};

struct SenseM$reading_t {
  uint16_t origin;
  uint16_t seq;
  uint16_t reading;
  uint8_t hops;   // hops travelled so far
  uint8_t tries;  // sends to the parent without an acknowledgement
};

struct SenseM$node_t {
  uint32_t now;          // ticks since the node started
  uint32_t nextBeacon;   // tick of the next beacon
  uint32_t nextSample;
  uint32_t ackDeadline;  // while the head of the queue waits for its acknowledgement
  uint16_t parent;
  uint16_t beaconSeq;
  uint16_t dataSeq;
  uint8_t hops;
  bool radioBusy;        // the radio holds `out` until its sendDone
  bool uartBusy;         // the serial port holds `serial`
  bool awaitingAck;
  bool beaconDue;
  bool green;            // the green LED, which blinks with the traffic
  uint8_t queueHead, queueSize;
  uint8_t serialHead, serialSize;
  uint8_t ackCount;      // acknowledgements owed, oldest first
  uint8_t recentNext;
  std::array<SenseM$reading_t, 2> acks;  // origin and seq to acknowledge; hops holds nothing
  std::array<uint16_t, 2> ackTo;
  std::array<SenseM$neighbour_t, SenseM$NEIGHBOURS> neighbours;
  std::array<SenseM$reading_t, SenseM$QUEUE> queue;      // readings to send to the parent
  std::array<SenseM$reading_t, SenseM$QUEUE> serialOut;  // the sink's readings to write out
  std::array<uint32_t, SenseM$RECENT> recent;            // origin << 16 | seq of what came last
  ZIR_Msg out;
  ZIR_Msg serial;
};

SenseM$node_t& SenseM$node(int n);

result_t SenseM$StdControl$init();
result_t SenseM$StdControl$start();
result_t SenseM$StdControl$stop();
result_t SenseM$Timer$fired();
ZIR_MsgPtr SenseM$ReceiveMsg$receive(ZIR_MsgPtr msg);
result_t SenseM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success);
result_t SenseM$UARTSend$sendDone(ZIR_MsgPtr msg, result_t success);
result_t SenseM$ADC$dataReady(uint8_t port, uint16_t data);
