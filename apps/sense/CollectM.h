// Collection toward one node: a tree grown from periodic beacons that carry each node's hop
// count, and readings passed up it hop by hop, each acknowledged by the parent, sent again
// when it is not, recognised when a copy comes, held in a bounded queue meanwhile. The
// application numbers and hands in its readings, drives the module's clock, and hears of
// each reading that reaches the sink. Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "types/zir_types.h"

// The node all readings go to.
inline constexpr uint16_t CollectM$SINK = 0;

// The module's clock is the application's tick of 1/16 s (64 clock counts of 1/1024 s).
inline constexpr uint32_t CollectM$BEACON_TICKS = 32;     // 2 s between beacons, give or take
inline constexpr uint32_t CollectM$JITTER = 8;            // ... -4 to +3 ticks, drawn each time
inline constexpr uint32_t CollectM$NEIGHBOUR_TICKS = 120; // a neighbour unheard for 7.5 s is gone
inline constexpr uint32_t CollectM$ACK_TICKS = 2;         // wait 1/16 to 1/8 s for an acknowledgement
inline constexpr uint32_t CollectM$BLOCK_TICKS = 480;     // a parent that took nothing is passed over for 30 s
inline constexpr uint8_t CollectM$BLOCK_FAILURES = 3;     // ... after this many readings in a row
inline constexpr uint8_t CollectM$MAX_TRIES = 5;
inline constexpr uint8_t CollectM$MIN_QUALITY = 100;      // the default rule's parent is heard better than this
inline constexpr uint8_t CollectM$NO_ROUTE = 255;         // hop count of a node without a route
inline constexpr uint8_t CollectM$MAX_HOPS = 16;          // a longer route counts as none

// The timings in force: the defaults above, which the application may change at start-up.
struct CollectM$timing_t {
  uint32_t beaconTicks;     // between beacons, give or take
  uint32_t neighbourTicks;  // a neighbour unheard this long is gone
  uint32_t ackTicks;        // wait up to this long, and more than one tick less, for an acknowledgement
  uint8_t tries;            // sends of a reading to the parent
};
extern CollectM$timing_t CollectM$timing;

inline constexpr int CollectM$NEIGHBOURS = 16;
inline constexpr int CollectM$QUEUE = 8;
inline constexpr int CollectM$RECENT = 32;
// Reading numbers are reserved in the node's store this many at a time, so that a node
// started again goes on from past the last one it may have used.
inline constexpr uint16_t CollectM$SEQ_BLOCK = 64;

// Packet types on the air.
inline constexpr uint8_t CollectM$BEACON_TYPE = 20;  // from u16, hops u8, parent u16, seq u16
inline constexpr uint8_t CollectM$DATA_TYPE = 21;    // from u16, origin u16, seq u16, reading u16, hops u8
inline constexpr uint8_t CollectM$ACK_TYPE = 22;     // from u16, origin u16, seq u16

struct CollectM$neighbour_t {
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

// A reading is known everywhere by its origin and number: numbers never repeat in a run of
// the network, across a node's restarts too.
struct CollectM$reading_t {
  uint16_t origin;
  uint16_t seq;
  uint16_t reading;
  uint8_t hops;   // hops travelled so far
  uint8_t tries;  // sends to the parent without an acknowledgement
};

struct CollectM$node_t {
  uint32_t now;          // ticks since the node started
  uint32_t nextBeacon;   // tick of the next beacon
  uint32_t ackDeadline;  // while the head of the queue waits for its acknowledgement
  uint16_t parent;
  uint16_t beaconSeq;
  uint16_t seq;          // the number of the node's last reading
  uint16_t seqReserved;  // numbers up to this one are reserved in the store
  uint8_t hops;
  bool radioBusy;        // the radio holds `out` until its sendDone
  bool awaitingAck;
  bool beaconDue;
  uint8_t queueHead, queueSize;
  uint8_t ackCount;      // acknowledgements owed, oldest first
  uint8_t recentNext;
  std::array<CollectM$reading_t, 2> acks;  // origin and seq to acknowledge; hops holds nothing
  std::array<uint16_t, 2> ackTo;
  std::array<CollectM$neighbour_t, CollectM$NEIGHBOURS> neighbours;
  std::array<CollectM$reading_t, CollectM$QUEUE> queue;  // readings to send to the parent
  std::array<uint32_t, CollectM$RECENT> recent;          // origin << 16 | seq of what came last
  ZIR_Msg out;
};

// How a node ranks the neighbours it may take as parent. Whatever the rule, the module
// passes over a neighbour whose last beacon named this node its parent, one whose route is
// too long and one it has passed over for taking nothing; the rule decides among the rest.
struct CollectM$parent_rule_t {
  bool (*usable)(const CollectM$neighbour_t& n);  // heard well enough to be a parent
  bool (*better)(const CollectM$neighbour_t& a, const CollectM$neighbour_t& b);  // a before b
  bool (*keeps)(const CollectM$neighbour_t& current, const CollectM$neighbour_t& best);  // no change
};
// Fewest hops, then the neighbour heard best, then a mix of both addresses (so that a grid's
// equal choices spread); among those heard about two beacons in a row. The current parent
// stays while it is as close as the best and heard about as well.
extern const CollectM$parent_rule_t CollectM$FEWEST_HOPS;

// Its figures (module "Collect"), declared once at start-up.
void CollectM$Figures$declare();
// Collect: the application's view.
void CollectM$Collect$start();  // as the node starts, its state zeroed
void CollectM$Collect$tick();   // each tick, before the application's own work of the tick
void CollectM$Collect$flush();  // then: what is owed goes out, one packet at a time
CollectM$reading_t CollectM$Collect$reading(uint16_t value);  // the node's next reading, numbered
void CollectM$Collect$send(const CollectM$reading_t& r);      // to the sink; at the sink, arrived
// The radio's events, from the application's wiring.
void CollectM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success);
void CollectM$ReceiveMsg$receive(const ZIR_Msg& msg);

// Defined by the application's wiring: the node's state, the rule, the radio, the store
// that keeps the reading numbers over a restart, and the events up.
CollectM$node_t& CollectM$node(int n);
const CollectM$parent_rule_t& CollectM$ParentRule$rule();
result_t CollectM$SendMsg$send(uint16_t address, uint8_t length, ZIR_MsgPtr msg);
result_t CollectM$Store$read(uint8_t* bytes, uint16_t length);
result_t CollectM$Store$write(const uint8_t* bytes, uint16_t length);
// At the sink, each reading once; false when the application cannot take it now (the
// reading is then not acknowledged, and its sender sends it again).
bool CollectM$Collect$arrived(const CollectM$reading_t& r);
void CollectM$Collect$forwarded();                            // the parent took a reading
void CollectM$Collect$route(bool has);  // at the start (the sink's aside) and when it changes
