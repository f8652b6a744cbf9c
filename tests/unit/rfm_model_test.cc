#include "platform/pc/rfm_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "types/dbg.h"

namespace {

// Every model array, the pool and the file name back to their state at program start.
void reset_radio(int16_t num_nodes) {
  radio_connectivity.fill(nullptr);
  radio_cell_pending.fill(false);
  transmitting.fill(0);
  radio_active.fill(0);
  radio_heard.fill(0);
  radio_idle_state.fill(false);
  noise_prob = 0.0;
  IDLE_STATE_MASK = static_cast<short>(0xFFFF);
  lossyFileName = "lossy.nss";
  free_list = nullptr;
  num_free_links = 0;
  zir_state.num_nodes = num_nodes;
  zir_set_current_node(0);
  dbg_modes = DBG_ALL;
}

std::vector<int> motes_of(link_t* head) {
  std::vector<int> motes;
  for (link_t* l = head; l != nullptr; l = l->next_link) motes.push_back(l->mote);
  return motes;
}

// The values rand() will give next after srand(seed), so a test can tell how many
// draws an operation made and what it made of them.
std::vector<int> upcoming_draws(unsigned seed, int n) {
  std::srand(seed);
  std::vector<int> draws;
  for (int i = 0; i < n; i++) draws.push_back(std::rand());
  std::srand(seed);
  return draws;
}

class RfmModel : public testing::Test {
 protected:
  void TearDown() override { reset_radio(0); }
};

TEST_F(RfmModel, PoolHandsOutBlocksOfTwoHundredInArrayOrder) {
  reset_radio(0);
  EXPECT_EQ(adjacency_list_init(), 1);
  EXPECT_EQ(num_free_links, NUM_NODES_ALLOC);

  std::vector<link_t*> links;
  for (int i = 0; i < NUM_NODES_ALLOC + 1; i++) {
    link_t* l = allocate_link(i);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->mote, i);
    EXPECT_EQ(l->bit, 0);
    EXPECT_EQ(l->next_link, nullptr);
    links.push_back(l);
  }
  for (int i = 1; i < NUM_NODES_ALLOC; i++) EXPECT_EQ(links[i], links[i - 1] + 1);
  EXPECT_EQ(num_free_links, NUM_NODES_ALLOC - 1);

  // The refill's remaining 199 links are again one array.
  link_t* next = allocate_link(7);
  EXPECT_EQ(next, links[NUM_NODES_ALLOC] + 1);
  EXPECT_EQ(num_free_links, NUM_NODES_ALLOC - 2);

  // A fresh pool drops whatever was left.
  adjacency_list_init();
  EXPECT_EQ(num_free_links, NUM_NODES_ALLOC);
}

// More links than a single cell of 1000 nodes takes, so that the pool's memory runs past
// the first region it carves blocks from: no two links share memory, and each block is
// still one array.
TEST_F(RfmModel, PoolBlocksStayApartPastTheFirstRegion) {
  reset_radio(0);
  adjacency_list_init();
  const int count = 1200000;  // 37 MB of links
  std::vector<link_t*> links(count);
  for (int i = 0; i < count; i++) {
    links[i] = allocate_link(i);
    ASSERT_NE(links[i], nullptr);
    links[i]->data = i;
  }
  int apart = 0, in_order = 0;
  for (int i = 0; i < count; i++) apart += links[i]->mote == i && links[i]->data == i;
  for (int i = 1; i < count; i++) in_order += i % NUM_NODES_ALLOC == 0 || links[i] == links[i - 1] + 1;
  EXPECT_EQ(apart, count);
  EXPECT_EQ(in_order, count - 1);
}

TEST_F(RfmModel, SingleCellListsEveryOtherNodeInDescendingOrder) {
  const struct {
    int16_t nodes;
    std::vector<std::vector<int>> lists;
  } cases[] = {
      {1, {{}}},
      {3, {{2, 1}, {2, 0}, {1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    reset_radio(c.nodes);
    rfm_model* rfm = create_simple_model();
    rfm->init();
    for (int i = 0; i < c.nodes; i++) {
      EXPECT_EQ(motes_of(rfm->neighbors(i)), c.lists[i]) << "node " << i;
      for (link_t* l = rfm->neighbors(i); l != nullptr; l = l->next_link) EXPECT_EQ(l->data, 0.0);
    }
    EXPECT_EQ(rfm->neighbors(c.nodes), nullptr);  // beyond the node count: no list
  }
}

TEST_F(RfmModel, SingleCellOfAThousandNodesHoldsEveryLinkOnce) {
  reset_radio(1000);
  rfm_model* rfm = create_simple_model();
  rfm->init();
  EXPECT_EQ(num_free_links, NUM_NODES_ALLOC);  // no list is built before it is needed
  size_t total = 0;
  for (int i = 0; i < 1000; i++) {
    std::vector<int> expected;
    for (int j = 1000 - 1; j >= 0; j--)
      if (j != i) expected.push_back(j);
    const std::vector<int> motes = motes_of(rfm->neighbors(i));
    ASSERT_EQ(motes, expected) << "node " << i;
    total += motes.size();
  }
  EXPECT_EQ(total, 999000);
  EXPECT_EQ(num_free_links, 0);  // 4995 blocks, all used up
}

TEST_F(RfmModel, SimpleModelCountsBitsOfEverySenderAtEveryNode) {
  reset_radio(3);
  rfm_model* rfm = create_simple_model();
  rfm->init();
  EXPECT_EQ(rfm->hears(1), 0);

  rfm->transmit(1, 0);
  rfm->stop_transmit(1);  // a 0 was never counted, so nothing is taken off
  for (int i = 0; i < 3; i++) EXPECT_EQ(radio_active[i], 0);

  rfm->transmit(1, 1);
  EXPECT_EQ(rfm->hears(1), 1);  // the sender hears itself
  EXPECT_EQ(rfm->hears(0), 1);
  rfm->transmit(1, 1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(radio_active[i], 2);
  EXPECT_EQ(radio_active[3], 0);  // not simulated
  rfm->stop_transmit(1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(radio_active[i], 1);
  rfm->stop_transmit(1);  // already stopped
  for (int i = 0; i < 3; i++) EXPECT_EQ(radio_active[i], 1);

  EXPECT_TRUE(rfm->connected(0, 2));
  EXPECT_TRUE(rfm->connected(2, 2));
}

TEST_F(RfmModel, SetLinkRewritesTheFirstMatchOrAddsAtTheFront) {
  reset_radio(3);
  create_simple_model()->init();  // node 0: 2, 1
  // Rewrites the cell's own link 0->1 in place.
  set_link_prob_value(0, 1, 0.5);
  EXPECT_EQ(motes_of(radio_connectivity[0]), (std::vector<int>{2, 1}));
  EXPECT_EQ(radio_connectivity[0]->next_link->data, 0.5);

  link_t* extra = allocate_link(1);
  extra->data = 0.0;
  extra->next_link = radio_connectivity[0];
  radio_connectivity[0] = extra;  // node 0: 1 (extra), 2, 1
  std::string out = capture_stdout([] { set_link_prob_value(0, 1, 0.25); });
  EXPECT_EQ(out, "0: RFM: KVX: Setting loss prob 0->1 to 0.250\n");
  EXPECT_EQ(extra->data, 0.25);
  EXPECT_EQ(extra->next_link->next_link->data, 0.5);  // only the first match changes
  EXPECT_EQ(motes_of(radio_connectivity[0]).size(), 3u);

  // New pairs, a link to itself and one to a node that is not simulated go to the front.
  set_link_prob_value(2, 2, 1.5);
  set_link_prob_value(2, 999, -1.0);
  EXPECT_EQ(motes_of(radio_connectivity[2]), (std::vector<int>{999, 2, 1, 0}));
  EXPECT_EQ(radio_connectivity[2]->data, -1.0);
  EXPECT_EQ(radio_connectivity[2]->next_link->data, 1.5);
}

TEST_F(RfmModel, SetLinkDropsNodeNumbersBeyondTheArrays) {
  reset_radio(3);
  create_simple_model()->init();
  const struct { uint16_t from, to; const char* out; } cases[] = {
      {1000, 0, "0: ERROR: Cannot set loss prob 1000->0: no such node.\n"},
      {0, 1000, "0: ERROR: Cannot set loss prob 0->1000: no such node.\n"},
      {65535, 65535, "0: ERROR: Cannot set loss prob 65535->65535: no such node.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    int free_before = num_free_links;
    EXPECT_EQ(capture_stdout([&] { set_link_prob_value(c.from, c.to, 0.5); }), c.out);
    EXPECT_EQ(num_free_links, free_before);
    EXPECT_EQ(motes_of(simple_neighbors(0)), (std::vector<int>{2, 1}));
  }
}

// What the whole cell, built at once in init, would hold, and what the operations that
// walk or change a list make of it: the lists that are built on first use must equal it
// whichever node is reached first, by whichever operation, after set-link commands that
// came before init too.
TEST_F(RfmModel, CellListsBuiltOnFirstUseEqualTheWholeCell) {
  using list_t = std::vector<std::pair<int, double>>;
  auto set_link = [](list_t& list, int to, double prob) {
    for (auto& link : list) {
      if (link.first == to) {
        link.second = prob;
        return;
      }
    }
    list.insert(list.begin(), {to, prob});
  };
  auto read_list = [](link_t* head) {
    list_t list;
    for (link_t* l = head; l != nullptr; l = l->next_link) list.push_back({l->mote, l->data});
    return list;
  };
  enum touch_t { NEIGHBORS, SET_LINK, TRANSMIT, CONNECTED };
  struct early_t { uint16_t from, to; double prob; };
  const std::vector<early_t> early_links[] = {{}, {{0, 1, 0.5}, {1, 1, 0.75}, {0, 3, 0.125}}};
  for (int nodes = 1; nodes <= 4; nodes++) {
    for (bool lossy : {false, true}) {
      for (const auto& early : early_links) {
        for (touch_t touch : {NEIGHBORS, SET_LINK, TRANSMIT, CONNECTED}) {
          std::vector<int> order(static_cast<size_t>(nodes));
          for (int i = 0; i < nodes; i++) order[static_cast<size_t>(i)] = i;
          do {
            SCOPED_TRACE(testing::Message() << nodes << " nodes, lossy " << lossy << ", " << early.size()
                                            << " early links, touch " << touch << ", first node " << order[0]);
            reset_radio(static_cast<int16_t>(nodes));
            dbg_modes = 0;
            std::vector<list_t> expected(4);
            for (const auto& e : early) {
              set_link_prob_value(e.from, e.to, e.prob);  // before the model exists
              set_link(expected[e.from], e.to, e.prob);
            }
            for (int i = 0; i < nodes; i++) {
              list_t cell;
              for (int j = nodes - 1; j >= 0; j--)
                if (j != i) cell.push_back({j, 0.0});
              expected[static_cast<size_t>(i)].insert(expected[static_cast<size_t>(i)].begin(), cell.begin(), cell.end());
            }
            lossyFileName = "/nonexistent-plexa-dir/lossy.nss";  // the lossy model's fallback: one cell
            rfm_model* rfm = lossy ? create_lossy_model(nullptr) : create_simple_model();
            rfm->init();
            for (int i : order) {
              const int to = (i + 1) % nodes;
              switch (touch) {
                case NEIGHBORS: (void)rfm->neighbors(i); break;
                case SET_LINK:
                  set_link_prob_value(static_cast<uint16_t>(i), static_cast<uint16_t>(to), 0.25 + i);
                  set_link(expected[static_cast<size_t>(i)], to, 0.25 + i);
                  break;
                case TRANSMIT:  // the lossy model walks the list; the simple one does not
                  rfm->transmit(i, 1);
                  rfm->stop_transmit(i);
                  break;
                case CONNECTED: (void)rfm->connected(i, to); break;
              }
            }
            for (int i = 0; i < 4; i++) {
              EXPECT_EQ(read_list(rfm->neighbors(i)), expected[static_cast<size_t>(i)]) << "node " << i;
              for (link_t* l = rfm->neighbors(i); l != nullptr; l = l->next_link) EXPECT_EQ(l->bit, 0);
            }
          } while (std::next_permutation(order.begin(), order.end()));
        }
      }
    }
  }
}

TEST_F(RfmModel, LossyTransmitDrawsOncePerLinkAndInvertsBelowTheLinkProbability) {
  reset_radio(4);
  rfm_model* rfm = create_lossy_model(nullptr);
  set_link_prob_value(0, 1, 0.0);
  set_link_prob_value(0, 2, 1.0);
  set_link_prob_value(0, 3, 0.5);  // list: 3, 2, 1
  radio_idle_state.fill(true);

  const std::vector<int> d = upcoming_draws(7, 4);
  rfm->transmit(0, 0);
  EXPECT_EQ(std::rand(), d[3]);  // exactly three draws
  const char bit3 = 0.5 > (d[0] % 100000) / 100000.0 ? 1 : 0;
  EXPECT_EQ(radio_connectivity[0]->bit, bit3);
  EXPECT_EQ(radio_active[3], bit3);
  EXPECT_EQ(radio_active[2], 1);  // a sent 0 arrives as 1 over a link of 1.0
  EXPECT_EQ(radio_active[1], 0);
  EXPECT_EQ(radio_active[0], 0);  // the sender has no link to itself
  for (int i = 1; i < 4; i++) EXPECT_FALSE(radio_idle_state[i]) << i;  // any delivery wakes
  EXPECT_TRUE(radio_idle_state[0]);

  rfm->stop_transmit(0);
  for (int i = 0; i < 4; i++) EXPECT_EQ(radio_active[i], 0) << i;
  for (link_t* l = radio_connectivity[0]; l != nullptr; l = l->next_link) EXPECT_EQ(l->bit, 0);
  rfm->stop_transmit(0);
  for (int i = 0; i < 4; i++) EXPECT_EQ(radio_active[i], 0) << i;

  rfm->transmit(0, 1);
  EXPECT_EQ(radio_active[1], 1);
  EXPECT_EQ(radio_active[2], 0);  // a 1 over a link of 1.0 arrives as 0
}

TEST_F(RfmModel, LossyLinkInvertsOnlyWhenItsProbabilityExceedsTheDraw) {
  reset_radio(2);
  rfm_model* rfm = create_lossy_model(nullptr);
  capture_stdout([] { set_link_prob_value(0, 1, 0.0); });
  const unsigned seed = 406526;  // its first draw is a multiple of 100000: prob 0.0
  ASSERT_EQ(upcoming_draws(seed, 1)[0] % 100000, 0);
  rfm->transmit(0, 1);
  EXPECT_EQ(radio_active[1], 1);  // equal is not greater: a perfect link stays perfect
  rfm->stop_transmit(0);

  capture_stdout([] { set_link_prob_value(0, 1, 0.00001); });
  upcoming_draws(seed, 1);
  rfm->transmit(0, 1);
  EXPECT_EQ(radio_active[1], 0);
}

TEST_F(RfmModel, LossyReceiverGoesIdleOnSilenceAndHearsNoiseUntilWoken) {
  reset_radio(2);
  rfm_model* rfm = create_lossy_model(nullptr);
  set_link_prob_value(0, 1, 0.0);

  std::vector<int> d = upcoming_draws(3, 1);
  EXPECT_EQ(rfm->hears(1), 0);  // a first 0 makes the receiver idle, without a draw
  EXPECT_TRUE(radio_idle_state[1]);
  EXPECT_EQ(std::rand(), d[0]);

  upcoming_draws(406526, 1);  // a draw of prob 0.0
  EXPECT_EQ(rfm->hears(1), 0);  // with noise_prob 0.0 the channel is heard unchanged

  noise_prob = 1.0;  // every idle sample inverted
  d = upcoming_draws(3, 2);
  EXPECT_EQ(rfm->hears(1), 1);
  EXPECT_EQ(std::rand(), d[1]);  // one draw while idle
  EXPECT_EQ(radio_heard[1], 0);  // history untouched while idle

  rfm->transmit(0, 0);  // even a 0 wakes it
  EXPECT_FALSE(radio_idle_state[1]);
  EXPECT_EQ(rfm->hears(1), 0);
  EXPECT_TRUE(radio_idle_state[1]);
  rfm->stop_transmit(0);

  // With a 1 in the last 16 samples the receiver stays awake.
  rfm->transmit(0, 1);
  EXPECT_EQ(rfm->hears(1), 1);
  rfm->stop_transmit(0);
  for (int i = 0; i < 15; i++) {
    EXPECT_EQ(rfm->hears(1), 0);
    EXPECT_FALSE(radio_idle_state[1]) << i;
  }
  EXPECT_EQ(rfm->hears(1), 0);
  EXPECT_TRUE(radio_idle_state[1]);
}

TEST_F(RfmModel, LossyConnectedSkipsLinksOfOneOrMore) {
  const struct {
    std::vector<double> links;  // to node 1, in the order they are pushed
    bool connected;
    const char* out;
  } cases[] = {
      {{1.0}, false, "0: connections for 0\n"},
      {{0.999}, true, "0: connections for 0\n0: connected to 1\n"},
      {{0.5, 1.0}, true, "0: connections for 0\n0: connected to 1\n"},  // list: 1.0, 0.5
      {{}, false, "0: connections for 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    reset_radio(2);
    rfm_model* rfm = create_lossy_model(nullptr);
    adjacency_list_init();
    for (double p : c.links) {
      link_t* l = allocate_link(1);
      l->data = p;
      l->next_link = radio_connectivity[0];
      radio_connectivity[0] = l;
    }
    bool result = false;
    EXPECT_EQ(capture_stdout([&] { result = rfm->connected(0, 1); }), c.out);
    EXPECT_EQ(result, c.connected);
  }
}

TEST_F(RfmModel, LossySingleCellSenderDoesNotHearItself) {
  reset_radio(3);
  lossyFileName = "/nonexistent-plexa-dir/lossy.nss";
  rfm_model* rfm = create_lossy_model(nullptr);
  capture_stdout([&] { rfm->init(); });
  rfm->transmit(0, 1);
  EXPECT_EQ(rfm->hears(0), 0);
  EXPECT_EQ(rfm->hears(1), 1);
  EXPECT_EQ(rfm->hears(2), 1);
}

}  // namespace

// A link's cut decides every draw as the division it stands for, at the edges of the steps
// and beyond the range alike.
TEST(LinkLoss, CutDecidesEveryDrawAsTheDivisionWould) {
  const double step = 1.0 / 100000;
  const double losses[] = {0.0,  -0.25, 1e-5, 0.5, 0.123456789, 0.99999, 1.0, 1.5,
                           std::nan(""), std::nextafter(3 * step, 0.0), 3 * step,
                           std::nextafter(3 * step, 1.0), 37 / 100000.0, std::nextafter(37 / 100000.0, 1.0)};
  for (double loss : losses) {
    SCOPED_TRACE(loss);
    link_t link{};
    link_set_loss(&link, loss);
    EXPECT_TRUE(loss == link.data || (std::isnan(loss) && std::isnan(link.data)));
    int wrong = 0;
    for (int k = 0; k < LINK_DRAW_STEPS; k++) wrong += (k < link.cut) != (loss > k / 100000.0);
    EXPECT_EQ(wrong, 0) << "cut " << link.cut;
  }
}

// The channel's one pass per bit leaves the sums, the links' bits, the idle states and the
// stream exactly where stop_transmit and then transmit leave them, in both models.
TEST_F(RfmModel, NextBitIsStopThenTransmit) {
  struct snapshot_t {
    std::vector<int> active;
    std::vector<int> bits;
    std::vector<bool> idle;
    int next_draw;
  };
  const char sent[] = {1, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1};
  for (bool lossy : {false, true}) {
    SCOPED_TRACE(lossy ? "lossy" : "simple");
    std::vector<snapshot_t> runs[2];
    for (int way = 0; way < 2; way++) {
      reset_radio(5);
      dbg_modes = 0;
      lossyFileName = "/nonexistent-plexa-dir/lossy.nss";
      rfm_model* rfm = lossy ? create_lossy_model(nullptr) : create_simple_model();
      rfm->init();
      for (int to = 1; to < 5; to++) set_link_prob_value(0, static_cast<uint16_t>(to), 0.2 * to);
      set_link_prob_value(3, 4, 0.5);
      radio_idle_state.fill(true);
      std::srand(11);
      for (size_t i = 0; i < sizeof sent; i++) {
        const int sender = i % 3 == 2 ? 3 : 0;
        if (way == 0) {
          rfm->stop_transmit(sender);
          rfm->transmit(sender, sent[i]);
        } else {
          radio_lock(&radioConnectivityLock);
          rfm->next_bit_held(sender, sent[i]);
          radio_unlock(&radioConnectivityLock);
        }
        snapshot_t s{{radio_active.begin(), radio_active.begin() + 5}, {}, {}, 0};
        for (int n : {0, 3})
          for (link_t* l = radio_connectivity[n]; l != nullptr; l = l->next_link) s.bits.push_back(l->bit);
        s.idle.assign(radio_idle_state.begin(), radio_idle_state.begin() + 5);
        s.next_draw = std::rand();  // a draw of either way's stream, the same in both
        runs[way].push_back(s);
      }
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t i = 0; i < runs[0].size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(runs[1][i].active, runs[0][i].active);
      EXPECT_EQ(runs[1][i].bits, runs[0][i].bits);
      EXPECT_EQ(runs[1][i].idle, runs[0][i].idle);
      EXPECT_EQ(runs[1][i].next_draw, runs[0][i].next_draw);
    }
  }
}
