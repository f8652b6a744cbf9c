// The sensing application. One repeating timer drives beacons, samples and the wait for
// acknowledgements; the radio takes one packet at a time, so what is owed goes out in the
// order acknowledgements, beacon, reading, each time the radio is free again.
#include "apps/sense/SenseM.h"

#include <cstdlib>

#include "apps/sense/Sense.h"
#include "interfaces/Timer.h"
#include "platform/pc/quil_state.h"
#include "types/dbg.h"

static SenseM$node_t& SenseM$me() { return SenseM$node(zir_state.current_node.load(std::memory_order_relaxed)); }

static void SenseM$put16(ZIR_Msg& m, int at, uint16_t v) {
  m.data[at] = static_cast<int8_t>(v & 0xFF);
  m.data[at + 1] = static_cast<int8_t>(v >> 8);
}
static uint16_t SenseM$get16(const ZIR_Msg& m, int at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(m.data[at]) | static_cast<uint8_t>(m.data[at + 1]) << 8);
}
static uint8_t SenseM$get8(const ZIR_Msg& m, int at) { return static_cast<uint8_t>(m.data[at]); }

static bool SenseM$isSink() { return ZIR_LOCAL_ADDRESS == SenseM$SINK; }

// Beacons keep a small random offset from each other, drawn from the run's one stream,
// so that two neighbours that started in step do not collide at every period.
static uint32_t SenseM$jittered(uint32_t ticks) {
  return ticks - SenseM$JITTER / 2 + static_cast<uint32_t>(std::rand()) % SenseM$JITTER;
}

static void SenseM$showRoute(SenseM$node_t& s) {
  if (s.hops == SenseM$NO_ROUTE) {
    (void)SenseM$Leds$redOn();
  } else {
    (void)SenseM$Leds$redOff();
  }
}

// Green changes with every reading that leaves the node or, at the sink, arrives.
static void SenseM$blink(SenseM$node_t& s) {
  s.green = !s.green;
  if (s.green) {
    (void)SenseM$Leds$greenOn();
  } else {
    (void)SenseM$Leds$greenOff();
  }
}

// The last word between equal neighbours: a mix of both addresses, so that the nodes of a
// grid do not all pick the neighbour of the lowest number and funnel every reading through
// the nodes on one diagonal.
static uint16_t SenseM$spread(uint16_t addr) {
  uint32_t h = (static_cast<uint32_t>(addr) << 16 | ZIR_LOCAL_ADDRESS) * 2654435761u;
  return static_cast<uint16_t>(h >> 16);
}

// The best parent: fewest hops, then the neighbour heard best, then SenseM$spread, among the
// neighbours heard twice in a row or so: a far neighbour whose beacon got through once would
// otherwise win on hops and lose most of what it is sent. The current parent stays while it
// is as close as the best and heard about as well (one beacon lost costs a quarter of 255),
// so that two equal neighbours do not take turns whenever a collision takes a beacon.
static void SenseM$chooseParent(SenseM$node_t& s) {
  if (SenseM$isSink()) return;
  const uint16_t self = ZIR_LOCAL_ADDRESS;
  const SenseM$neighbour_t* best = nullptr;
  const SenseM$neighbour_t* current = nullptr;
  for (const auto& n : s.neighbours) {
    if (!n.used || n.quality < SenseM$MIN_QUALITY || n.hops >= SenseM$MAX_HOPS - 1 || n.parent == self ||
        s.now < n.blockedUntil) {
      continue;
    }
    if (n.addr == s.parent && s.hops != SenseM$NO_ROUTE) current = &n;
    if (best == nullptr || n.hops < best->hops || (n.hops == best->hops && n.quality > best->quality) ||
        (n.hops == best->hops && n.quality == best->quality && SenseM$spread(n.addr) < SenseM$spread(best->addr))) {
      best = &n;
    }
  }
  if (current != nullptr && best != nullptr && current->hops == best->hops && current->quality + 96 >= best->quality) {
    best = current;
  }
  const uint16_t parent = best == nullptr ? SenseM$SINK : best->addr;
  const uint8_t hops = best == nullptr ? SenseM$NO_ROUTE : static_cast<uint8_t>(best->hops + 1);
  if (hops == s.hops && (hops == SenseM$NO_ROUTE || parent == s.parent)) return;
  const bool hadRoute = s.hops != SenseM$NO_ROUTE;
  s.parent = parent;
  s.hops = hops;
  if (hops == SenseM$NO_ROUTE) {
    dbg(DBG_ROUTE, "ROUTE: no route\n");
    // Readings waiting for a parent that has gone have nowhere to go.
    if (s.queueSize > 0) dbg(DBG_ROUTE, "ROUTE: %d readings dropped\n", static_cast<int>(s.queueSize));
    s.queueSize = 0;
    s.awaitingAck = false;
  } else {
    dbg(DBG_ROUTE, "ROUTE: parent %d, hops %d\n", static_cast<int>(parent), static_cast<int>(hops));
    s.queue[s.queueHead].tries = 0;  // a new parent gets a fresh set of tries
  }
  if (hadRoute != (hops != SenseM$NO_ROUTE)) SenseM$showRoute(s);
  // Tell the neighbours soon: their routes may hang on this one.
  const uint32_t soon = s.now + 1 + static_cast<uint32_t>(std::rand()) % 3;
  if (soon < s.nextBeacon) s.nextBeacon = soon;
}

static void SenseM$trySend(SenseM$node_t& s) {
  if (s.radioBusy) return;
  ZIR_Msg& m = s.out;
  m = {};
  m.group = ZIR_AM_GROUP;
  uint16_t to = ZIR_BCAST_ADDR;
  if (s.ackCount > 0) {
    m.type = SenseM$ACK_TYPE;
    m.length = 6;
    to = s.ackTo[0];
    SenseM$put16(m, 0, ZIR_LOCAL_ADDRESS);
    SenseM$put16(m, 2, s.acks[0].origin);
    SenseM$put16(m, 4, s.acks[0].seq);
  } else if (s.beaconDue) {
    m.type = SenseM$BEACON_TYPE;
    m.length = 7;
    SenseM$put16(m, 0, ZIR_LOCAL_ADDRESS);
    m.data[2] = static_cast<int8_t>(s.hops);
    SenseM$put16(m, 3, s.parent);
    SenseM$put16(m, 5, s.beaconSeq);
  } else if (s.queueSize > 0 && !s.awaitingAck && s.hops != SenseM$NO_ROUTE) {
    const SenseM$reading_t& r = s.queue[s.queueHead];
    m.type = SenseM$DATA_TYPE;
    m.length = 9;
    to = s.parent;
    SenseM$put16(m, 0, ZIR_LOCAL_ADDRESS);
    SenseM$put16(m, 2, r.origin);
    SenseM$put16(m, 4, r.seq);
    SenseM$put16(m, 6, r.reading);
    m.data[8] = static_cast<int8_t>(r.hops);
  } else {
    return;
  }
  m.addr = to;
  if (SenseM$SendMsg$send(to, m.length, &m) == SUCCESS) s.radioBusy = true;
}

// The sink writes a reading to its serial port, one packet at a time, and says so.
static void SenseM$trySerial(SenseM$node_t& s) {
  if (s.uartBusy || s.serialSize == 0) return;
  const SenseM$reading_t& r = s.serialOut[s.serialHead];
  ZIR_Msg& m = s.serial;
  m = {};
  m.addr = ZIR_UART_ADDR;
  m.type = SenseM$READING_TYPE;
  m.group = ZIR_AM_GROUP;
  m.length = 7;
  SenseM$put16(m, 0, r.origin);
  SenseM$put16(m, 2, r.seq);
  SenseM$put16(m, 4, r.reading);
  m.data[6] = static_cast<int8_t>(r.hops);
  if (SenseM$UARTSend$send(ZIR_UART_ADDR, m.length, &m) == SUCCESS) s.uartBusy = true;
}

static void SenseM$deliver(SenseM$node_t& s, const SenseM$reading_t& r) {
  SenseM$blink(s);
  dbg(DBG_USR1, "SENSE: reading %u from node %u, seq %u, %u hops\n", static_cast<unsigned>(r.reading),
      static_cast<unsigned>(r.origin), static_cast<unsigned>(r.seq), static_cast<unsigned>(r.hops));
  if (s.serialSize == SenseM$QUEUE) {
    dbg(DBG_ROUTE, "ROUTE: serial port busy, reading of node %u not written\n", static_cast<unsigned>(r.origin));
    return;
  }
  s.serialOut[(s.serialHead + s.serialSize) % SenseM$QUEUE] = r;
  s.serialSize++;
  SenseM$trySerial(s);
}

static void SenseM$enqueue(SenseM$node_t& s, const SenseM$reading_t& r) {
  if (s.hops == SenseM$NO_ROUTE) {
    dbg(DBG_ROUTE, "ROUTE: no route, reading of node %u dropped\n", static_cast<unsigned>(r.origin));
    return;
  }
  if (s.queueSize == SenseM$QUEUE) {
    dbg(DBG_ROUTE, "ROUTE: queue full, reading of node %u dropped\n", static_cast<unsigned>(r.origin));
    return;
  }
  s.queue[(s.queueHead + s.queueSize) % SenseM$QUEUE] = r;
  s.queueSize++;
  SenseM$trySend(s);
}

static void SenseM$popHead(SenseM$node_t& s) {
  s.queueHead = static_cast<uint8_t>((s.queueHead + 1) % SenseM$QUEUE);
  s.queueSize--;
  s.awaitingAck = false;
}

result_t SenseM$StdControl$init() {
  (void)SenseM$Leds$init();
  return SUCCESS;
}

result_t SenseM$StdControl$start() {
  SenseM$node_t& s = SenseM$me();
  s.hops = SenseM$isSink() ? 0 : SenseM$NO_ROUTE;
  s.parent = SenseM$SINK;
  s.nextBeacon = 1 + static_cast<uint32_t>(std::rand()) % SenseM$JITTER;
  // The first reading at a random point of the first period: nodes that boot together
  // would otherwise send their readings in one burst that no queue near the sink holds.
  s.nextSample = 1 + static_cast<uint32_t>(std::rand()) % SenseM$SAMPLE_TICKS;
  if (SenseM$isSink()) {
    dbg(DBG_ROUTE, "ROUTE: sink, hops 0\n");
  } else {
    SenseM$showRoute(s);
  }
  return SenseM$Timer$start(TIMER_REPEAT, SenseM$TICK_COUNTS);
}

result_t SenseM$StdControl$stop() { return SenseM$Timer$stop(); }

result_t SenseM$Timer$fired() {
  SenseM$node_t& s = SenseM$me();
  s.now++;
  bool lost = false;
  for (auto& n : s.neighbours) {
    if (n.used && s.now - n.heardAt > SenseM$NEIGHBOUR_TICKS) {
      n.used = false;
      lost = lost || n.addr == s.parent;
    }
  }
  if (lost) SenseM$chooseParent(s);
  if (s.awaitingAck && s.now >= s.ackDeadline) {
    s.awaitingAck = false;
    SenseM$reading_t& head = s.queue[s.queueHead];
    if (++head.tries >= SenseM$MAX_TRIES) {
      dbg(DBG_ROUTE, "ROUTE: no acknowledgement from %d, reading %u of node %u dropped\n",
          static_cast<int>(s.parent), static_cast<unsigned>(head.seq), static_cast<unsigned>(head.origin));
      SenseM$popHead(s);
      // A parent we hear but that does not hear us (a link that fails one way) would keep
      // every reading from now on: after a few lost in a row, look for another for a while.
      // One lost now and then is the crowd, and changes nothing.
      for (auto& n : s.neighbours) {
        if (n.used && n.addr == s.parent && ++n.failures >= SenseM$BLOCK_FAILURES) {
          n.failures = 0;
          n.blockedUntil = s.now + SenseM$BLOCK_TICKS;
          SenseM$chooseParent(s);
          break;
        }
      }
    }
  }
  if (s.now >= s.nextBeacon) {
    s.beaconDue = true;
    s.nextBeacon = s.now + SenseM$jittered(SenseM$BEACON_TICKS);
  }
  if (s.now >= s.nextSample) {
    // Jittered like the beacons: readings of neighbours that keep in step would meet at a
    // node they cannot hear each other from at every period.
    s.nextSample = s.now + SenseM$jittered(SenseM$SAMPLE_TICKS);
    (void)SenseM$ADC$getData(SenseM$ADC_PORT);
  }
  SenseM$trySend(s);
  return SUCCESS;
}

result_t SenseM$ADC$dataReady(uint8_t port, uint16_t data) {
  if (port != SenseM$ADC_PORT) return SUCCESS;
  SenseM$node_t& s = SenseM$me();
  const SenseM$reading_t r{ZIR_LOCAL_ADDRESS, ++s.dataSeq, data, 0, 0};
  dbg(DBG_USR1, "SENSE: sampled %u, seq %u\n", static_cast<unsigned>(data), static_cast<unsigned>(r.seq));
  if (SenseM$isSink()) {
    SenseM$deliver(s, r);
  } else {
    SenseM$enqueue(s, r);
  }
  return SUCCESS;
}

static void SenseM$heardBeacon(SenseM$node_t& s, const ZIR_Msg& m) {
  const uint16_t from = SenseM$get16(m, 0);
  const uint8_t hops = SenseM$get8(m, 2);
  const uint16_t parent = SenseM$get16(m, 3);
  const uint16_t seq = SenseM$get16(m, 5);
  SenseM$neighbour_t* slot = nullptr;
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
  SenseM$chooseParent(s);
}

static bool SenseM$seen(SenseM$node_t& s, uint16_t origin, uint16_t seq) {
  const uint32_t key = static_cast<uint32_t>(origin) << 16 | seq;
  for (uint32_t k : s.recent) {
    if (k == key) return true;
  }
  s.recent[s.recentNext] = key;
  s.recentNext = static_cast<uint8_t>((s.recentNext + 1) % SenseM$RECENT);
  return false;
}

// A packet of any kind from a neighbour shows it is still there, beacons lost or not.
static void SenseM$stillThere(SenseM$node_t& s, uint16_t from) {
  for (auto& n : s.neighbours) {
    if (n.used && n.addr == from) n.heardAt = s.now;
  }
}

static void SenseM$heardData(SenseM$node_t& s, const ZIR_Msg& m) {
  const uint16_t from = SenseM$get16(m, 0);
  SenseM$stillThere(s, from);
  const SenseM$reading_t r{SenseM$get16(m, 2), SenseM$get16(m, 4), SenseM$get16(m, 6),
                           static_cast<uint8_t>(SenseM$get8(m, 8) + 1), 0};
  // Acknowledged even when it is a copy: the copy came because our first answer was lost.
  if (s.ackCount < s.acks.size()) {
    s.acks[s.ackCount] = r;
    s.ackTo[s.ackCount] = from;
    s.ackCount++;
  }
  if (SenseM$seen(s, r.origin, r.seq)) {
    dbg(DBG_ROUTE, "ROUTE: duplicate of reading %u of node %u from %u dropped\n", static_cast<unsigned>(r.seq),
        static_cast<unsigned>(r.origin), static_cast<unsigned>(from));
  } else if (SenseM$isSink()) {
    SenseM$deliver(s, r);
  } else {
    SenseM$enqueue(s, r);
  }
  SenseM$trySend(s);
}

static void SenseM$heardAck(SenseM$node_t& s, const ZIR_Msg& m) {
  const uint16_t from = SenseM$get16(m, 0);
  SenseM$stillThere(s, from);
  if (!s.awaitingAck || s.queueSize == 0 || from != s.parent) return;
  const SenseM$reading_t& head = s.queue[s.queueHead];
  if (SenseM$get16(m, 2) != head.origin || SenseM$get16(m, 4) != head.seq) return;
  for (auto& n : s.neighbours) {
    if (n.used && n.addr == from) n.failures = 0;
  }
  SenseM$popHead(s);
  SenseM$blink(s);
  SenseM$trySend(s);
}

ZIR_MsgPtr SenseM$ReceiveMsg$receive(ZIR_MsgPtr msg) {
  SenseM$node_t& s = SenseM$me();
  const ZIR_Msg& m = *msg;
  const bool mine = m.addr == ZIR_LOCAL_ADDRESS;
  if (m.type == SenseM$BEACON_TYPE && m.length >= 7) {
    SenseM$heardBeacon(s, m);
  } else if (m.type == SenseM$DATA_TYPE && m.length >= 9 && mine) {
    SenseM$heardData(s, m);
  } else if (m.type == SenseM$ACK_TYPE && m.length >= 6 && mine) {
    SenseM$heardAck(s, m);
  }
  return msg;  // everything needed is copied out
}

result_t SenseM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success) {
  SenseM$node_t& s = SenseM$me();
  s.radioBusy = false;
  if (msg->type == SenseM$ACK_TYPE) {
    s.acks[0] = s.acks[1];
    s.ackTo[0] = s.ackTo[1];
    s.ackCount--;
  } else if (msg->type == SenseM$BEACON_TYPE) {
    s.beaconDue = false;
    s.beaconSeq++;
  } else if (msg->type == SenseM$DATA_TYPE && s.queueSize > 0) {
    // Sent or not, the answer is awaited: a send that failed is tried again like a lost one.
    (void)success;
    s.awaitingAck = true;
    s.ackDeadline = s.now + SenseM$ACK_TICKS;
  }
  SenseM$trySend(s);
  return SUCCESS;
}

result_t SenseM$UARTSend$sendDone(ZIR_MsgPtr, result_t) {
  SenseM$node_t& s = SenseM$me();
  s.uartBusy = false;
  s.serialHead = static_cast<uint8_t>((s.serialHead + 1) % SenseM$QUEUE);
  s.serialSize--;
  SenseM$trySerial(s);
  return SUCCESS;
}
