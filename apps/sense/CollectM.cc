// The collection tree and the forwarding up it. The radio takes one packet at a time, so
// what is owed goes out in the order acknowledgements, beacon, reading, each time the radio
// is free again.
#include "apps/sense/CollectM.h"

#include <cstdlib>

#include "platform/pc/attributes.h"
#include "platform/pc/quil_state.h"
#include "platform/pc/results.h"
#include "types/dbg.h"

CollectM$timing_t CollectM$timing = {CollectM$BEACON_TICKS, CollectM$NEIGHBOUR_TICKS, CollectM$ACK_TICKS,
                                     CollectM$MAX_TRIES};

static results_count_t CollectM$sent;
static results_count_t CollectM$forwarded;
static results_count_t CollectM$duplicates;
static results_count_t CollectM$refused;
static results_count_t CollectM$droppedQueueFull;
static results_count_t CollectM$droppedTries;
static results_count_t CollectM$droppedNoRoute;
static results_count_t CollectM$parentChanges;

void CollectM$Figures$declare() {
  CollectM$sent = results_declare_count("Collect", "sent");
  CollectM$forwarded = results_declare_count("Collect", "forwarded");
  CollectM$duplicates = results_declare_count("Collect", "duplicates");
  CollectM$refused = results_declare_count("Collect", "refused");
  CollectM$droppedQueueFull = results_declare_count("Collect", "dropped_queue_full");
  CollectM$droppedTries = results_declare_count("Collect", "dropped_tries");
  CollectM$droppedNoRoute = results_declare_count("Collect", "dropped_no_route");
  CollectM$parentChanges = results_declare_count("Collect", "parent_changes");
}

static CollectM$node_t& CollectM$me() {
  return CollectM$node(zir_current_node());
}

static void CollectM$put16(ZIR_Msg& m, int at, uint16_t v) {
  m.data[at] = static_cast<int8_t>(v & 0xFF);
  m.data[at + 1] = static_cast<int8_t>(v >> 8);
}
static uint16_t CollectM$get16(const ZIR_Msg& m, int at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(m.data[at]) | static_cast<uint8_t>(m.data[at + 1]) << 8);
}
static uint8_t CollectM$get8(const ZIR_Msg& m, int at) { return static_cast<uint8_t>(m.data[at]); }

static bool CollectM$isSink() { return ZIR_LOCAL_ADDRESS == CollectM$SINK; }

// Beacons keep a small random offset from each other, drawn from the run's one stream,
// so that two neighbours that started in step do not collide at every period.
static uint32_t CollectM$jittered(uint32_t ticks) {
  return ticks - CollectM$JITTER / 2 + static_cast<uint32_t>(std::rand()) % CollectM$JITTER;
}

// The last word between equal neighbours: a mix of both addresses, so that the nodes of a
// grid do not all pick the neighbour of the lowest number and funnel every reading through
// the nodes on one diagonal.
static uint16_t CollectM$spread(uint16_t addr) {
  uint32_t h = (static_cast<uint32_t>(addr) << 16 | ZIR_LOCAL_ADDRESS) * 2654435761u;
  return static_cast<uint16_t>(h >> 16);
}

// Among the neighbours heard twice in a row or so: a far neighbour whose beacon got through
// once would otherwise win on hops and lose most of what it is sent.
static bool CollectM$heardWell(const CollectM$neighbour_t& n) { return n.quality >= CollectM$MIN_QUALITY; }

static bool CollectM$closer(const CollectM$neighbour_t& a, const CollectM$neighbour_t& b) {
  if (a.hops != b.hops) return a.hops < b.hops;
  if (a.quality != b.quality) return a.quality > b.quality;
  return CollectM$spread(a.addr) < CollectM$spread(b.addr);
}

// One beacon lost costs a quarter of 255: within that, two equal neighbours do not take
// turns whenever a collision takes a beacon.
static bool CollectM$asGood(const CollectM$neighbour_t& current, const CollectM$neighbour_t& best) {
  return current.hops == best.hops && current.quality + 96 >= best.quality;
}

const CollectM$parent_rule_t CollectM$FEWEST_HOPS = {CollectM$heardWell, CollectM$closer, CollectM$asGood};

// What a front end sees of the node's place in the tree and of what waits in it.
static void CollectM$tellRoute(const CollectM$node_t& s) {
  attribute_node("parent", s.hops == CollectM$NO_ROUTE || CollectM$isSink() ? -1 : s.parent);
  attribute("hops", s.hops);
}

static void CollectM$tellQueue(const CollectM$node_t& s) { attribute("queue", s.queueSize); }

static void CollectM$chooseParent(CollectM$node_t& s) {
  if (CollectM$isSink()) return;
  const CollectM$parent_rule_t& rule = CollectM$ParentRule$rule();
  const uint16_t self = ZIR_LOCAL_ADDRESS;
  const CollectM$neighbour_t* best = nullptr;
  const CollectM$neighbour_t* current = nullptr;
  for (const auto& n : s.neighbours) {
    if (!n.used || !rule.usable(n) || n.hops >= CollectM$MAX_HOPS - 1 || n.parent == self || s.now < n.blockedUntil) {
      continue;
    }
    if (n.addr == s.parent && s.hops != CollectM$NO_ROUTE) current = &n;
    if (best == nullptr || rule.better(n, *best)) best = &n;
  }
  if (current != nullptr && best != nullptr && rule.keeps(*current, *best)) best = current;
  const uint16_t parent = best == nullptr ? CollectM$SINK : best->addr;
  const uint8_t hops = best == nullptr ? CollectM$NO_ROUTE : static_cast<uint8_t>(best->hops + 1);
  if (hops == s.hops && (hops == CollectM$NO_ROUTE || parent == s.parent)) return;
  const bool hadRoute = s.hops != CollectM$NO_ROUTE;
  if (hops != CollectM$NO_ROUTE && (!hadRoute || parent != s.parent)) results_count(CollectM$parentChanges);
  s.parent = parent;
  s.hops = hops;
  if (hops == CollectM$NO_ROUTE) {
    dbg(DBG_ROUTE, "ROUTE: no route\n");
    // Readings waiting for a parent that has gone have nowhere to go.
    if (s.queueSize > 0) dbg(DBG_ROUTE, "ROUTE: %d readings dropped\n", static_cast<int>(s.queueSize));
    results_count(CollectM$droppedNoRoute, s.queueSize);
    s.queueSize = 0;
    s.awaitingAck = false;
    CollectM$tellQueue(s);
  } else {
    dbg(DBG_ROUTE, "ROUTE: parent %d, hops %d\n", static_cast<int>(parent), static_cast<int>(hops));
    s.queue[s.queueHead].tries = 0;  // a new parent gets a fresh set of tries
  }
  CollectM$tellRoute(s);
  if (hadRoute != (hops != CollectM$NO_ROUTE)) CollectM$Collect$route(hops != CollectM$NO_ROUTE);
  // Tell the neighbours soon: their routes may hang on this one.
  const uint32_t soon = s.now + 1 + static_cast<uint32_t>(std::rand()) % 3;
  if (soon < s.nextBeacon) s.nextBeacon = soon;
}

static void CollectM$trySend(CollectM$node_t& s) {
  if (s.radioBusy) return;
  ZIR_Msg& m = s.out;
  m = {};
  m.group = ZIR_AM_GROUP;
  uint16_t to = ZIR_BCAST_ADDR;
  if (s.ackCount > 0) {
    m.type = CollectM$ACK_TYPE;
    m.length = 6;
    to = s.ackTo[0];
    CollectM$put16(m, 0, ZIR_LOCAL_ADDRESS);
    CollectM$put16(m, 2, s.acks[0].origin);
    CollectM$put16(m, 4, s.acks[0].seq);
  } else if (s.beaconDue) {
    m.type = CollectM$BEACON_TYPE;
    m.length = 7;
    CollectM$put16(m, 0, ZIR_LOCAL_ADDRESS);
    m.data[2] = static_cast<int8_t>(s.hops);
    CollectM$put16(m, 3, s.parent);
    CollectM$put16(m, 5, s.beaconSeq);
  } else if (s.queueSize > 0 && !s.awaitingAck && s.hops != CollectM$NO_ROUTE) {
    const CollectM$reading_t& r = s.queue[s.queueHead];
    m.type = CollectM$DATA_TYPE;
    m.length = 9;
    to = s.parent;
    CollectM$put16(m, 0, ZIR_LOCAL_ADDRESS);
    CollectM$put16(m, 2, r.origin);
    CollectM$put16(m, 4, r.seq);
    CollectM$put16(m, 6, r.reading);
    m.data[8] = static_cast<int8_t>(r.hops);
  } else {
    return;
  }
  m.addr = to;
  if (CollectM$SendMsg$send(to, m.length, &m) == SUCCESS) s.radioBusy = true;
}

static void CollectM$enqueue(CollectM$node_t& s, const CollectM$reading_t& r) {
  if (s.hops == CollectM$NO_ROUTE) {
    dbg(DBG_ROUTE, "ROUTE: no route, reading of node %u dropped\n", static_cast<unsigned>(r.origin));
    results_count(CollectM$droppedNoRoute);
    return;
  }
  if (s.queueSize == CollectM$QUEUE) {
    dbg(DBG_ROUTE, "ROUTE: queue full, reading of node %u dropped\n", static_cast<unsigned>(r.origin));
    results_count(CollectM$droppedQueueFull);
    return;
  }
  s.queue[(s.queueHead + s.queueSize) % CollectM$QUEUE] = r;
  s.queueSize++;
  CollectM$tellQueue(s);
  CollectM$trySend(s);
}

static void CollectM$popHead(CollectM$node_t& s) {
  s.queueHead = static_cast<uint8_t>((s.queueHead + 1) % CollectM$QUEUE);
  s.queueSize--;
  s.awaitingAck = false;
  CollectM$tellQueue(s);
}

void CollectM$Collect$start() {
  CollectM$node_t& s = CollectM$me();
  s.hops = CollectM$isSink() ? 0 : CollectM$NO_ROUTE;
  s.parent = CollectM$SINK;
  s.nextBeacon = 1 + static_cast<uint32_t>(std::rand()) % CollectM$JITTER;
  // A node started again numbers on from what its last life had reserved: its neighbours
  // still hold that life's numbers as recent, and would take new readings for copies.
  uint8_t stored[2];
  if (CollectM$Store$read(stored, sizeof stored) == SUCCESS) {
    s.seq = s.seqReserved = static_cast<uint16_t>(stored[0] | stored[1] << 8);
  }
  if (CollectM$isSink()) {
    dbg(DBG_ROUTE, "ROUTE: sink, hops 0\n");
  } else {
    CollectM$Collect$route(false);
  }
  CollectM$tellRoute(s);
  CollectM$tellQueue(s);
}

void CollectM$Collect$tick() {
  CollectM$node_t& s = CollectM$me();
  s.now++;
  bool lost = false;
  for (auto& n : s.neighbours) {
    if (n.used && s.now - n.heardAt > CollectM$timing.neighbourTicks) {
      n.used = false;
      lost = lost || n.addr == s.parent;
    }
  }
  if (lost) CollectM$chooseParent(s);
  if (s.awaitingAck && s.now >= s.ackDeadline) {
    s.awaitingAck = false;
    CollectM$reading_t& head = s.queue[s.queueHead];
    if (++head.tries >= CollectM$timing.tries) {
      dbg(DBG_ROUTE, "ROUTE: no acknowledgement from %d, reading %u of node %u dropped\n",
          static_cast<int>(s.parent), static_cast<unsigned>(head.seq), static_cast<unsigned>(head.origin));
      results_count(CollectM$droppedTries);
      CollectM$popHead(s);
      // A parent we hear but that does not hear us (a link that fails one way) would keep
      // every reading from now on: after a few lost in a row, look for another for a while.
      // One lost now and then is the crowd, and changes nothing.
      for (auto& n : s.neighbours) {
        if (n.used && n.addr == s.parent && ++n.failures >= CollectM$BLOCK_FAILURES) {
          n.failures = 0;
          n.blockedUntil = s.now + CollectM$BLOCK_TICKS;
          CollectM$chooseParent(s);
          break;
        }
      }
    }
  }
  if (s.now >= s.nextBeacon) {
    s.beaconDue = true;
    s.nextBeacon = s.now + CollectM$jittered(CollectM$timing.beaconTicks);
  }
}

void CollectM$Collect$flush() { CollectM$trySend(CollectM$me()); }

CollectM$reading_t CollectM$Collect$reading(uint16_t value) {
  CollectM$node_t& s = CollectM$me();
  if (s.seq == s.seqReserved) {
    s.seqReserved = static_cast<uint16_t>(s.seq + CollectM$SEQ_BLOCK);
    const uint8_t stored[2] = {static_cast<uint8_t>(s.seqReserved & 0xFF), static_cast<uint8_t>(s.seqReserved >> 8)};
    (void)CollectM$Store$write(stored, sizeof stored);  // without a store, a restart numbers from 1 again
  }
  return {ZIR_LOCAL_ADDRESS, ++s.seq, value, 0, 0};
}

void CollectM$Collect$send(const CollectM$reading_t& r) {
  if (CollectM$isSink()) {
    // Refused, the sink's own reading is lost: there is no one to send it again.
    if (!CollectM$Collect$arrived(r)) results_count(CollectM$droppedQueueFull);
  } else {
    CollectM$enqueue(CollectM$me(), r);
  }
}

static void CollectM$heardBeacon(CollectM$node_t& s, const ZIR_Msg& m) {
  const uint16_t from = CollectM$get16(m, 0);
  const uint8_t hops = CollectM$get8(m, 2);
  const uint16_t parent = CollectM$get16(m, 3);
  const uint16_t seq = CollectM$get16(m, 5);
  CollectM$neighbour_t* slot = nullptr;
  for (auto& n : s.neighbours) {
    if (n.used && n.addr == from) slot = &n;
  }
  if (slot == nullptr) {
    // A new neighbour takes a free entry, or the one furthest from the sink.
    for (auto& n : s.neighbours) {
      if (!n.used) {
        slot = &n;
        break;
      }
      if (n.addr != s.parent && (slot == nullptr || n.hops > slot->hops)) slot = &n;
    }
    if (slot == nullptr) return;
    *slot = {};
    slot->addr = from;
    slot->used = true;
    slot->lastSeq = static_cast<uint16_t>(seq - 1);
  }
  // Each beacon missed since the last one heard costs a quarter of the estimate; each heard
  // adds a quarter of the whole, so a link that loses nothing settles at 255.
  uint16_t gap = static_cast<uint16_t>(seq - slot->lastSeq);
  if (gap == 0 || gap > 16) gap = 1;  // a neighbour that restarted
  int q = slot->quality;
  for (uint16_t i = 1; i < gap; i++) q -= q / 4;
  q = q - q / 4 + 64;
  slot->quality = static_cast<uint8_t>(q > 255 ? 255 : q);
  slot->lastSeq = seq;
  slot->hops = hops;
  slot->parent = parent;
  slot->heardAt = s.now;
  CollectM$chooseParent(s);
}

static uint32_t CollectM$key(const CollectM$reading_t& r) { return static_cast<uint32_t>(r.origin) << 16 | r.seq; }

static bool CollectM$seen(const CollectM$node_t& s, uint32_t key) {
  for (uint32_t k : s.recent) {
    if (k == key) return true;
  }
  return false;
}

static void CollectM$remember(CollectM$node_t& s, uint32_t key) {
  s.recent[s.recentNext] = key;
  s.recentNext = static_cast<uint8_t>((s.recentNext + 1) % CollectM$RECENT);
}

static void CollectM$acknowledge(CollectM$node_t& s, const CollectM$reading_t& r, uint16_t from) {
  if (s.ackCount < s.acks.size()) {
    s.acks[s.ackCount] = r;
    s.ackTo[s.ackCount] = from;
    s.ackCount++;
  }
}

// A reading that this node could only drop, it does not take: refused, it stays with its
// sender, which sends it again as for a lost acknowledgement.
static bool CollectM$refuses(const CollectM$node_t& s, const CollectM$reading_t& r, uint16_t from) {
  if (s.hops == CollectM$NO_ROUTE) {
    dbg(DBG_ROUTE, "ROUTE: no route, reading %u of node %u from %u not acknowledged\n", static_cast<unsigned>(r.seq),
        static_cast<unsigned>(r.origin), static_cast<unsigned>(from));
    results_count(CollectM$refused);
    return true;
  }
  if (s.queueSize == CollectM$QUEUE) {
    dbg(DBG_ROUTE, "ROUTE: queue full, reading %u of node %u from %u not acknowledged\n", static_cast<unsigned>(r.seq),
        static_cast<unsigned>(r.origin), static_cast<unsigned>(from));
    results_count(CollectM$refused);
    return true;
  }
  return false;
}

// A packet of any kind from a neighbour shows it is still there, beacons lost or not.
static void CollectM$stillThere(CollectM$node_t& s, uint16_t from) {
  for (auto& n : s.neighbours) {
    if (n.used && n.addr == from) n.heardAt = s.now;
  }
}

static void CollectM$heardData(CollectM$node_t& s, const ZIR_Msg& m) {
  const uint16_t from = CollectM$get16(m, 0);
  CollectM$stillThere(s, from);
  const CollectM$reading_t r{CollectM$get16(m, 2), CollectM$get16(m, 4), CollectM$get16(m, 6),
                             static_cast<uint8_t>(CollectM$get8(m, 8) + 1), 0};
  // Acknowledged once it is ours, never before: a reading dropped after its acknowledgement
  // would be lost while its sender believes it delivered. A copy is acknowledged again: it
  // came because our first answer was lost.
  const uint32_t key = CollectM$key(r);
  if (CollectM$seen(s, key)) {
    CollectM$acknowledge(s, r, from);
    dbg(DBG_ROUTE, "ROUTE: duplicate of reading %u of node %u from %u dropped\n", static_cast<unsigned>(r.seq),
        static_cast<unsigned>(r.origin), static_cast<unsigned>(from));
    results_count(CollectM$duplicates);
  } else if (CollectM$isSink()) {
    if (CollectM$Collect$arrived(r)) {
      CollectM$remember(s, key);
      CollectM$acknowledge(s, r, from);
    } else {
      results_count(CollectM$refused);
    }
  } else if (!CollectM$refuses(s, r, from)) {
    CollectM$remember(s, key);
    CollectM$acknowledge(s, r, from);
    CollectM$enqueue(s, r);
  }
  CollectM$trySend(s);
}

static void CollectM$heardAck(CollectM$node_t& s, const ZIR_Msg& m) {
  const uint16_t from = CollectM$get16(m, 0);
  CollectM$stillThere(s, from);
  if (!s.awaitingAck || s.queueSize == 0 || from != s.parent) return;
  const CollectM$reading_t& head = s.queue[s.queueHead];
  if (CollectM$get16(m, 2) != head.origin || CollectM$get16(m, 4) != head.seq) return;
  for (auto& n : s.neighbours) {
    if (n.used && n.addr == from) n.failures = 0;
  }
  results_count(head.origin == ZIR_LOCAL_ADDRESS ? CollectM$sent : CollectM$forwarded);
  CollectM$popHead(s);
  CollectM$Collect$forwarded();
  CollectM$trySend(s);
}

void CollectM$ReceiveMsg$receive(const ZIR_Msg& m) {
  CollectM$node_t& s = CollectM$me();
  const bool mine = m.addr == ZIR_LOCAL_ADDRESS;
  if (m.type == CollectM$BEACON_TYPE && m.length >= 7) {
    CollectM$heardBeacon(s, m);
  } else if (m.type == CollectM$DATA_TYPE && m.length >= 9 && mine) {
    CollectM$heardData(s, m);
  } else if (m.type == CollectM$ACK_TYPE && m.length >= 6 && mine) {
    CollectM$heardAck(s, m);
  }
}

void CollectM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success) {
  CollectM$node_t& s = CollectM$me();
  s.radioBusy = false;
  if (msg->type == CollectM$ACK_TYPE) {
    s.acks[0] = s.acks[1];
    s.ackTo[0] = s.ackTo[1];
    s.ackCount--;
  } else if (msg->type == CollectM$BEACON_TYPE) {
    s.beaconDue = false;
    s.beaconSeq++;
  } else if (msg->type == CollectM$DATA_TYPE && s.queueSize > 0) {
    // Sent or not, the answer is awaited: a send that failed is tried again like a lost one.
    (void)success;
    s.awaitingAck = true;
    s.ackDeadline = s.now + CollectM$timing.ackTicks;
  }
  CollectM$trySend(s);
}
