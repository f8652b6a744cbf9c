// plexa-sense's collection module on its own: the test is its radio (every packet it sends
// is kept, sendDone comes when the test says), its store and the application above it, and
// hands it beacons, readings and acknowledgements as neighbours would.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/sense/CollectM.h"
#include "platform/pc/quil_state.h"
#include "platform/pc/results.h"
#include "tests/support/capture.h"
#include "types/dbg.h"

namespace {
struct sent_t {
  int node;
  uint16_t to;
  ZIR_Msg msg;
  ZIR_MsgPtr buffer;
};
std::vector<sent_t> sent;
std::vector<CollectM$reading_t> arrived;
int forwarded;
std::array<CollectM$node_t, ZIRNODES> states;
std::array<std::array<uint8_t, 2>, ZIRNODES> store;
bool haveStore;
int storeWrites;
const CollectM$parent_rule_t* rule;

}  // namespace

CollectM$node_t& CollectM$node(int n) { return states[n]; }
const CollectM$parent_rule_t& CollectM$ParentRule$rule() { return *rule; }
result_t CollectM$SendMsg$send(uint16_t address, uint8_t, ZIR_MsgPtr msg) {
  sent.push_back({zir_current_node(), address, *msg, msg});
  return SUCCESS;
}
result_t CollectM$Store$read(uint8_t* bytes, uint16_t length) {
  if (!haveStore) return FAIL;
  for (int i = 0; i < length; i++) bytes[i] = store[zir_current_node()][i];
  return SUCCESS;
}
result_t CollectM$Store$write(const uint8_t* bytes, uint16_t length) {
  if (!haveStore) return FAIL;
  for (int i = 0; i < length; i++) store[zir_current_node()][i] = bytes[i];
  storeWrites++;
  return SUCCESS;
}
bool sinkTakes;  // whether the application above the sink takes what arrives
bool CollectM$Collect$arrived(const CollectM$reading_t& r) {
  if (sinkTakes) arrived.push_back(r);
  return sinkTakes;
}
void CollectM$Collect$forwarded() { forwarded++; }
void CollectM$Collect$route(bool) {}

namespace {
constexpr int ME = 5;  // the node under test

ZIR_Msg packet(uint8_t type, uint16_t to, std::initializer_list<uint16_t> words, int length) {
  ZIR_Msg m{};
  m.type = type;
  m.addr = to;
  m.length = static_cast<uint8_t>(length);
  int at = 0;
  for (uint16_t w : words) {
    m.data[at] = static_cast<int8_t>(w & 0xFF);
    m.data[at + 1] = static_cast<int8_t>(w >> 8);
    at += 2;
  }
  return m;
}

uint16_t word(const ZIR_Msg& m, int at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(m.data[at]) | static_cast<uint8_t>(m.data[at + 1]) << 8);
}

// What the module is handed and what it answers, always as node ME.
struct Node {
  explicit Node(const CollectM$parent_rule_t& r = CollectM$FEWEST_HOPS) {
    dbg_modes = 0;
    std::srand(1);
    sent.clear();
    arrived.clear();
    sinkTakes = true;
    forwarded = 0;
    states = {};
    store = {};
    haveStore = true;
    storeWrites = 0;
    rule = &r;
    start();
  }
  void start() {
    zir_make_current(ME);
    CollectM$Collect$start();
  }
  void beacon(uint16_t from, uint8_t hops, uint16_t parent) {
    ZIR_Msg m = packet(CollectM$BEACON_TYPE, ZIR_BCAST_ADDR, {from}, 7);
    m.data[2] = static_cast<int8_t>(hops);
    m.data[3] = static_cast<int8_t>(parent & 0xFF);
    m.data[4] = static_cast<int8_t>(parent >> 8);
    const uint16_t seq = ++beaconSeqs[from];
    m.data[5] = static_cast<int8_t>(seq & 0xFF);
    m.data[6] = static_cast<int8_t>(seq >> 8);
    receive(m);
  }
  void data(uint16_t from, uint16_t origin, uint16_t seq) {
    ZIR_Msg m = packet(CollectM$DATA_TYPE, ME, {from, origin, seq, static_cast<uint16_t>(1000 + seq)}, 9);
    m.data[8] = 1;
    receive(m);
  }
  void ack(uint16_t from, uint16_t origin, uint16_t seq) { receive(packet(CollectM$ACK_TYPE, ME, {from, origin, seq}, 6)); }
  void receive(const ZIR_Msg& m) {
    zir_make_current(ME);
    CollectM$ReceiveMsg$receive(m);
  }
  // The radio is done with every packet handed to it so far, in order.
  void radioDone() {
    zir_make_current(ME);
    while (done < sent.size()) {
      const size_t i = done++;
      CollectM$SendMsg$sendDone(sent[i].buffer, SUCCESS);
    }
  }
  void ticks(int n) {
    for (int i = 0; i < n; i++) {
      zir_make_current(ME);
      CollectM$Collect$tick();
      CollectM$Collect$flush();
      radioDone();
    }
  }
  // Each reading this node sent up, as (origin, seq), in order.
  static std::vector<std::pair<uint16_t, uint16_t>> dataSent() {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const sent_t& s : sent) {
      if (s.msg.type == CollectM$DATA_TYPE) out.emplace_back(word(s.msg, 2), word(s.msg, 4));
    }
    return out;
  }
  // Each acknowledgement this node sent to `to`, as (origin, seq), in order.
  static std::vector<std::pair<uint16_t, uint16_t>> acksTo(uint16_t to) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const sent_t& s : sent) {
      if (s.msg.type == CollectM$ACK_TYPE && s.to == to) out.emplace_back(word(s.msg, 2), word(s.msg, 4));
    }
    return out;
  }
  const CollectM$node_t& state() const { return states[ME]; }
  std::array<uint16_t, 64> beaconSeqs{};  // each neighbour's last beacon number
  size_t done = 0;
};

// A route to node 1 (hops 1), node 1 heard well enough to be a parent.
void routeVia1(Node& node) {
  node.beacon(1, 0, 0);
  node.beacon(1, 0, 0);
  node.radioDone();
  ASSERT_EQ(node.state().parent, 1);
  ASSERT_EQ(node.state().hops, 1);
}

// A rule that takes the neighbour heard best, however far: not a good one, only another.
bool anyHeard(const CollectM$neighbour_t& n) { return n.quality > 0; }
bool louder(const CollectM$neighbour_t& a, const CollectM$neighbour_t& b) { return a.quality > b.quality; }
bool same(const CollectM$neighbour_t& current, const CollectM$neighbour_t& best) {
  return current.quality == best.quality;
}
constexpr CollectM$parent_rule_t LOUDEST = {anyHeard, louder, same};
}  // namespace

// The rule decides among the neighbours: fewest hops by default, another rule otherwise.
TEST(Collect, TheParentRuleIsReplaceable) {
  const struct { const CollectM$parent_rule_t* rule; uint16_t parent; uint8_t hops; } cases[] = {
      {&CollectM$FEWEST_HOPS, 1, 2}, {&LOUDEST, 2, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    Node node(*c.rule);
    node.beacon(1, 1, 0);
    node.beacon(1, 1, 0);
    for (int i = 0; i < 4; i++) node.beacon(2, 3, 7);
    EXPECT_EQ(node.state().parent, c.parent);
    EXPECT_EQ(node.state().hops, c.hops);
  }
}

// Whatever the neighbours say and whatever the rule, a node never routes through a
// neighbour whose last beacon named it as parent, nor over a route of MAX_HOPS or more; and
// a route it has is one hop more than its parent's, checked after every step.
TEST(Collect, NeverTakesItsOwnChildEvenForAMoment) {
  for (const CollectM$parent_rule_t* r : {&CollectM$FEWEST_HOPS, &LOUDEST}) {
    Node node(*r);
    std::srand(7);
    int routed = 0;
    for (int step = 0; step < 20000; step++) {
      const int what = std::rand() % 8;
      if (what == 0) {
        node.ticks(1 + std::rand() % 40);  // neighbours go quiet, beacons fall due
      } else {
        const uint16_t from = static_cast<uint16_t>(1 + std::rand() % 6);
        const uint16_t parent = std::rand() % 3 == 0 ? ME : static_cast<uint16_t>(std::rand() % 8);
        node.beacon(from, static_cast<uint8_t>(std::rand() % (CollectM$MAX_HOPS + 2)), parent);
      }
      node.radioDone();
      const CollectM$node_t& s = node.state();
      if (s.hops == CollectM$NO_ROUTE) continue;
      routed++;
      const CollectM$neighbour_t* p = nullptr;
      for (const auto& n : s.neighbours) {
        if (n.used && n.addr == s.parent) p = &n;
      }
      ASSERT_NE(p, nullptr) << "step " << step;
      ASSERT_NE(p->parent, ME) << "step " << step;
      ASSERT_EQ(s.hops, p->hops + 1) << "step " << step;
      ASSERT_LT(s.hops, CollectM$MAX_HOPS) << "step " << step;
    }
    EXPECT_GT(routed, 1000);
  }
}

// A full neighbour table makes room for a newcomer at the expense of the neighbour furthest
// from the sink, never of the parent, however far the parent is.
TEST(Collect, AFullNeighbourTableKeepsItsParent) {
  Node node;
  for (int i = 0; i < 3; i++) node.beacon(1, 2, 0);  // the first entry, and the parent
  for (uint16_t n = 2; n <= CollectM$NEIGHBOURS; n++) {
    node.beacon(n, 2, 0);
    node.beacon(n, 2, 0);
  }
  ASSERT_EQ(node.state().parent, 1);
  node.beacon(40, 2, 0);
  int used = 0;
  bool parentKept = false;
  for (const auto& n : node.state().neighbours) {
    used += n.used;
    parentKept = parentKept || (n.used && n.addr == 1);
  }
  EXPECT_EQ(used, CollectM$NEIGHBOURS);
  EXPECT_TRUE(parentKept);
  EXPECT_EQ(node.state().parent, 1);
  EXPECT_EQ(node.state().hops, 3);
}

// Readings go up one at a time, each held until the parent acknowledges it: a copy from the
// child is acknowledged again and not passed on twice, and an acknowledgement of an older
// reading of the same origin does not release the newer one waiting for its own.
TEST(Collect, OnlyItsOwnAcknowledgementReleasesAReading) {
  Node node;
  routeVia1(node);
  node.data(9, 9, 1);
  node.radioDone();
  node.data(9, 9, 1);  // our acknowledgement was lost
  node.radioDone();
  node.ack(1, 9, 1);
  EXPECT_EQ(forwarded, 1);
  node.data(9, 9, 2);
  node.radioDone();
  node.ack(1, 9, 1);  // late: a copy of the first answer
  node.ack(1, 7, 2);  // another origin's reading of that number
  EXPECT_EQ(forwarded, 1);
  node.ticks(CollectM$ACK_TICKS + 1);  // so it is sent again
  node.ack(1, 9, 2);
  EXPECT_EQ(forwarded, 2);
  node.ticks(10);
  using R = std::vector<std::pair<uint16_t, uint16_t>>;
  EXPECT_EQ(Node::dataSent(), (R{{9, 1}, {9, 2}, {9, 2}}));
  int acks = 0;
  for (const sent_t& s : sent) acks += s.msg.type == CollectM$ACK_TYPE && s.to == 9;
  EXPECT_EQ(acks, 3);
}

// The queue holds QUEUE readings: one more while they all wait is refused, and none of those
// waiting, the one on its way to the parent first, is lost or replaced.
TEST(Collect, TheQueueBoundIsExact) {
  Node node;
  routeVia1(node);
  dbg_modes = DBG_ROUTE;
  const std::string out = capture_stdout([&] {
    for (uint16_t seq = 1; seq <= CollectM$QUEUE + 2; seq++) {
      node.data(9, 9, seq);
      node.radioDone();
    }
    for (uint16_t seq = 1; seq <= CollectM$QUEUE + 2; seq++) {
      node.ack(1, 9, seq);
      node.radioDone();
    }
  });
  dbg_modes = 0;
  std::vector<std::pair<uint16_t, uint16_t>> expect;
  for (uint16_t seq = 1; seq <= CollectM$QUEUE; seq++) expect.emplace_back(9, seq);
  EXPECT_EQ(Node::dataSent(), expect);
  EXPECT_EQ(forwarded, CollectM$QUEUE);
  EXPECT_EQ(out,
            "5: ROUTE: queue full, reading 9 of node 9 from 9 not acknowledged\n"
            "5: ROUTE: queue full, reading 10 of node 9 from 9 not acknowledged\n");
}

// A reading a node cannot take, its queue full or its route gone, is not acknowledged: the
// child keeps it and sends it again, and the copy that comes once the node can take it is
// taken, not dropped as one already seen.
TEST(Collect, AReadingItCannotTakeIsNotAcknowledged) {
  using R = std::vector<std::pair<uint16_t, uint16_t>>;
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "queue full" : "no route");
    Node node;
    const uint16_t refused = full ? CollectM$QUEUE + 1 : 1;
    R taken;
    if (full) {
      routeVia1(node);
      for (uint16_t seq = 1; seq < refused; seq++) {
        node.data(9, 9, seq);
        node.radioDone();
        taken.emplace_back(9, seq);
      }
    }
    node.data(9, 9, refused);
    node.radioDone();
    EXPECT_EQ(Node::acksTo(9), taken);
    if (full) {
      node.ack(1, 9, 1);  // room for one more
      node.radioDone();
    } else {
      routeVia1(node);
    }
    node.data(9, 9, refused);  // the child's next try
    node.radioDone();
    taken.emplace_back(9, refused);
    EXPECT_EQ(Node::acksTo(9), taken);
    for (uint16_t seq = full ? 2 : 1; seq <= refused; seq++) {
      node.ack(1, 9, seq);
      node.radioDone();
    }
    EXPECT_EQ(Node::dataSent(), taken);
    EXPECT_EQ(forwarded, int(taken.size()));
  }
}

// Each reading the node does not pass on is counted under what became of it, each one its
// parent took as its own or another's, and each parent it takes once.
TEST(Collect, ItsFiguresSayWhatBecameOfEachReading) {
  results_reset();
  results_record(true);
  CollectM$Figures$declare();
  Node node;
  const auto own = [] {
    zir_make_current(ME);
    CollectM$Collect$send(CollectM$Collect$reading(1));
  };
  own();            // no route: dropped
  node.data(9, 9, 1);  // no route: refused
  routeVia1(node);
  own();            // reading 2, which the parent takes
  node.radioDone();
  node.ack(1, ME, 2);
  node.radioDone();
  node.data(9, 9, 5);
  node.radioDone();
  node.ack(1, 9, 5);
  node.data(9, 9, 5);  // a copy
  node.data(9, 9, 6);  // never acknowledged
  node.ticks((CollectM$ACK_TICKS + 1) * CollectM$MAX_TRIES);
  for (uint16_t seq = 10; seq < 10 + CollectM$QUEUE; seq++) node.data(9, 9, seq);
  own();               // the queue is full
  node.data(9, 9, 30);  // refused
  node.radioDone();
  node.beacon(1, CollectM$NO_ROUTE, 0);  // the route goes, and the readings waiting with it
  node.beacon(CollectM$SINK, 0, 0);       // then one straight to the sink
  node.beacon(CollectM$SINK, 0, 0);
  ASSERT_EQ(node.state().parent, CollectM$SINK);
  ASSERT_EQ(node.state().hops, 1);
  const struct { const char* name; int64_t count; } cases[] = {
      {"sent", 1}, {"forwarded", 1}, {"duplicates", 1}, {"refused", 2}, {"dropped_queue_full", 1},
      {"dropped_tries", 1}, {"dropped_no_route", 1 + CollectM$QUEUE}, {"parent_changes", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const results_figure_t* f = nullptr;
    for (int i = 0; i < results_figure_count(); i++) {
      if (std::string(results_figures()[i].name) == c.name) f = &results_figures()[i];
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->counts[ME], c.count);
  }
  results_reset();
}

// A node's readings are numbered on from the last life's numbers after a restart, the store
// written once every SEQ_BLOCK readings; a relay that saw the old life's readings takes the
// new life's. Without a store the numbers start at 1 again.
TEST(Collect, ARestartedNodeNumbersItsReadingsOn) {
  Node node;
  std::vector<uint16_t> seqs;
  for (int life = 0; life < 3; life++) {
    node.start();
    for (int i = 0; i < (life == 1 ? CollectM$SEQ_BLOCK + 3 : 2); i++) {
      seqs.push_back(CollectM$Collect$reading(500).seq);
    }
    states[ME] = {};  // switched off: the node's memory is gone, its store stays
  }
  const std::vector<uint16_t> first(seqs.begin(), seqs.begin() + 2);
  EXPECT_EQ(first, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(seqs[2], CollectM$SEQ_BLOCK + 1);
  EXPECT_EQ(seqs.back(), 3 * CollectM$SEQ_BLOCK + 2);
  EXPECT_EQ(storeWrites, 4);

  Node relay;  // a neighbour's readings of two lives, as its relay hears them
  routeVia1(relay);
  for (uint16_t seq : seqs) {
    relay.data(3, 3, seq);
    relay.radioDone();
    relay.ack(1, 3, seq);
    relay.radioDone();
  }
  EXPECT_EQ(forwarded, int(seqs.size()));

  Node bare;
  haveStore = false;
  for (int life = 0; life < 2; life++) {
    states[ME] = {};
    bare.start();
    EXPECT_EQ(CollectM$Collect$reading(1).seq, 1);
  }
}

// At the sink a reading arrives once: its own at once, a neighbour's when it first comes.
// One the application cannot take then (its serial port's queue full) is not acknowledged,
// and is taken when it comes again.
TEST(Collect, TheSinkTakesEachReadingOnce) {
  Node node;
  zir_make_current(CollectM$SINK);
  CollectM$Collect$start();
  const CollectM$reading_t own = CollectM$Collect$reading(77);
  CollectM$Collect$send(own);
  const ZIR_Msg reading = packet(CollectM$DATA_TYPE, CollectM$SINK, {4, 4, 9, 300}, 9);
  const auto acks = [] {
    int n = 0;
    for (const sent_t& s : sent) n += s.node == CollectM$SINK && s.msg.type == CollectM$ACK_TYPE && s.to == 4;
    return n;
  };
  sinkTakes = false;
  zir_make_current(CollectM$SINK);
  CollectM$ReceiveMsg$receive(reading);
  EXPECT_EQ(acks(), 0);
  sinkTakes = true;
  for (int i = 0; i < 2; i++) {
    zir_make_current(CollectM$SINK);
    CollectM$SendMsg$sendDone(&states[CollectM$SINK].out, SUCCESS);
    CollectM$ReceiveMsg$receive(reading);
  }
  zir_make_current(CollectM$SINK);
  CollectM$SendMsg$sendDone(&states[CollectM$SINK].out, SUCCESS);
  EXPECT_EQ(acks(), 2);  // the copy too: our first answer may have been lost
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived[0].origin, CollectM$SINK);
  EXPECT_EQ(arrived[0].reading, 77);
  EXPECT_EQ(arrived[1].origin, 4);
  EXPECT_EQ(arrived[1].seq, 9);
  EXPECT_EQ(arrived[1].reading, 300);
  EXPECT_EQ(arrived[1].hops, 1);
}
