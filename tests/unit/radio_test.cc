// The radio stack over the real channel, queue and radio models: line code and CRC, finding
// the start symbol, delivery over perfect, cut and lossy links, medium access, and the
// receive buffer's hand-over. The test plays the application at the top of the stack.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pc/event_queue.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/radio_channel.h"
#include "platform/pc/radio_state.h"
#include "platform/pc/results.h"
#include "platform/pc/rfm_model.h"
#include "system/radio/RadioBackoff.h"
#include "system/radio/RadioC.h"
#include "tests/support/capture.h"
#include "tests/support/node_test.h"
#include "types/dbg.h"

namespace {
struct delivery_t {
  int node;
  int64_t time;
  ZIR_Msg msg;
  ZIR_MsgPtr buffer;  // the record the stack handed up
};
std::vector<delivery_t> deliveries;
struct done_t {
  int node;
  ZIR_MsgPtr msg;
  result_t success;
};
std::vector<done_t> dones;
ZIR_MsgPtr next_buffer;  // what the receive handler gives back; null: the buffer it got
bool resend;             // sendDone sends the same packet again
int resends_left;
int replier = -1;        // this node answers the first packet it receives, to reply_to
uint16_t reply_to;
ZIR_Msg reply;
}  // namespace

// The application end of the stack.
ZIR_MsgPtr RadioMsgM$ReceiveMsg$receive(ZIR_MsgPtr msg) {
  deliveries.push_back({zir_state.current_node.load(), zir_now(), *msg, msg});
  if (zir_state.current_node.load() == replier) {
    replier = -1;
    (void)RadioMsgM$SendMsg$send(reply_to, reply.length, &reply);
  }
  return next_buffer != nullptr ? next_buffer : msg;
}

result_t RadioMsgM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success) {
  dones.push_back({zir_state.current_node.load(), msg, success});
  if (resend && resends_left > 0) {
    resends_left--;
    (void)RadioMsgM$SendMsg$send(msg->addr, msg->length, msg);
  }
  return SUCCESS;
}

namespace {
rfm_model* simple_model;
rfm_model* lossy_model;

void reset_radio_model() {
  radio_connectivity = {};
  radio_cell_pending = {};
  transmitting = {};
  radio_active = {};
  radio_heard = {};
  radio_idle_state = {};
}

// The simple model with its samples counted, node by node.
rfm_model counting_model;
std::array<int, ZIRNODES> samples;
char counting_hears(int moteID) {
  samples[moteID]++;
  return simple_model->hears(moteID);
}

// The low-power-listening MAC's parameters as they are built, for each test to start from.
struct lpl_defaults_t {
  int64_t check, sample, window;
};
const lpl_defaults_t lpl_defaults = {RadioLplM$checkInterval.value, RadioLplM$sampleBits.value,
                                     RadioLplM$listenWindow.value};

enum model_t { SIMPLE, LOSSY, COUNTING };

// n nodes, all on and started under the given MAC, with the stack and radio states zeroed,
// the rand() stream back at its start, and the given model built over them (the lossy one as
// its single cell: no file; the counting one is the simple one).
void world(int n, model_t model, const mac_driver_t* mac = &RadioCsmaM$mac) {
  node_test_reset(n);
  radio_channel_reset();
  radio_state_reset();
  RadioC$mac = mac;
  RadioFrameM$carrySource = mac->frames_carry_source;
  RadioLplM$checkInterval.value = lpl_defaults.check;
  RadioLplM$sampleBits.value = lpl_defaults.sample;
  RadioLplM$listenWindow.value = lpl_defaults.window;
  for (int i = 0; i < ZIRNODES; i++) RadioC$initialise(i);
  reset_radio_model();
  if (simple_model == nullptr) {
    simple_model = create_simple_model();
    lossy_model = create_lossy_model("/nonexistent/radio_test.nss");
    counting_model = *simple_model;
    counting_model.hears = counting_hears;
  }
  zir_state.rfm = model == LOSSY ? lossy_model : simple_model;
  zir_state.rfm->init();
  if (model == COUNTING) zir_state.rfm = &counting_model;
  samples = {};
  std::srand(1);  // the unseeded stream, whichever test ran before in this process
  for (int i = 0; i < n; i++) {
    zir_state.moteOn[i] = true;
    zir_make_current(static_cast<uint16_t>(i));
    (void)RadioC$StdControl$init();
    (void)RadioC$StdControl$start();  // the CSMA's radio is on from here, the LPL's asleep
  }
  deliveries.clear();
  dones.clear();
  next_buffer = nullptr;
  resend = false;
  resends_left = 0;
  replier = -1;
}
void world(int n, bool lossy) { world(n, lossy ? LOSSY : SIMPLE); }

ZIR_Msg packet(uint8_t length, uint8_t seed) {
  ZIR_Msg m{};
  m.type = 7;
  m.length = length;
  for (int i = 0; i < length; i++) m.data[i] = static_cast<int8_t>(seed * 31 + i * 7);
  return m;
}

bool same_air_bytes(const ZIR_Msg& a, const ZIR_Msg& b) {
  return std::memcmp(&a, &b, 5) == 0 && std::memcmp(a.data, b.data, a.length) == 0;
}

// The bits of msg's frame, as a sender puts them on the air.
std::vector<uint8_t> frame_bits(const ZIR_Msg& msg) {
  uint8_t bytes[RadioLineM$MAX_BYTES];
  const int n = RadioFrameM$frame(&msg, bytes);
  std::vector<uint8_t> bits(RadioLineM$MAX_BITS);
  bits.resize(RadioLineM$encode(bytes, n, bits.data()));
  return bits;
}

// Hands node 1's line code the bits one by one, as the channel would.
void hear(const std::vector<uint8_t>& bits) {
  zir_make_current(1);
  for (uint8_t b : bits) SIG_RADIO_BIT_interrupt(static_cast<char>(b));
}

// Node `from` sends msg, addressed to `to`; the run goes on until the channel is quiet.
void send_from(int from, uint16_t to, ZIR_Msg* msg) {
  zir_make_current(static_cast<uint16_t>(from));
  ASSERT_EQ(RadioMsgM$SendMsg$send(to, msg->length, msg), SUCCESS);
}

void run_for(int64_t ticks) { node_test_run_until(zir_now() + ticks); }

size_t count_lines(const std::string& out, const std::string& text) {
  size_t count = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) count++;
  return count;
}
}  // namespace

// Each stretch counts toward the state it was spent in, the current one up to the moment asked
// about; a state entered again adds to what it had, and entering the state a radio is in
// changes nothing.
TEST(RadioState, TimeAddsUpPerState) {
  radio_state_reset();
  const struct { int64_t at; uint8_t state; } steps[] = {
      {100, RADIO_STATE_LISTEN}, {150, RADIO_STATE_RECEIVE}, {170, RADIO_STATE_LISTEN},
      {200, RADIO_STATE_LISTEN}, {260, RADIO_STATE_TRANSMIT}, {300, RADIO_STATE_OFF},
      {400, RADIO_STATE_LISTEN}};
  for (const auto& s : steps) {
    zir_set_time(s.at);
    radio_state_set(3, s.state);
  }
  const int64_t now = 450;
  EXPECT_EQ(radio_state_ticks(3, RADIO_STATE_OFF, now), 100 + 100);
  EXPECT_EQ(radio_state_ticks(3, RADIO_STATE_LISTEN, now), 50 + 90 + 50);
  EXPECT_EQ(radio_state_ticks(3, RADIO_STATE_RECEIVE, now), 20);
  EXPECT_EQ(radio_state_ticks(3, RADIO_STATE_TRANSMIT, now), 40);
  int64_t total = 0;
  for (int s = 0; s < RADIO_STATES; s++) total += radio_state_ticks(3, static_cast<uint8_t>(s), now);
  EXPECT_EQ(total, now);
  EXPECT_EQ(radio_state_ticks(4, RADIO_STATE_OFF, now), now);  // a radio never switched on
  radio_state_reset();
  zir_set_time(0);
}

TEST(RadioLine, CrcOfTheCheckString) {
  const char* check = "123456789";
  EXPECT_EQ(RadioFrameM$crc16(reinterpret_cast<const uint8_t*>(check), 9), 0x29B1);
}

TEST(RadioLine, ManchesterBitsOfAFrame) {
  const uint8_t bytes[] = {0xA5, 0x00};
  uint8_t bits[RadioLineM$MAX_BITS];
  const int n = RadioLineM$encode(bytes, 2, bits);
  const std::string expect = std::string("101010101010") + "11100010" + "1001100101100110" + "0101010101010101";
  ASSERT_EQ(n, int(expect.size()));
  for (int i = 0; i < n; i++) EXPECT_EQ(bits[i], expect[i] - '0') << "bit " << i;
}

// Every packet length comes through whole; a frame with any one bit pair inverted, or an
// inverted CRC, or every bit inverted, is never delivered.
TEST(RadioLine, RoundTripAndReject) {
  for (uint8_t length : {0, 1, 4, DATA_LENGTH}) {
    SCOPED_TRACE(int(length));
    world(2, false);
    ZIR_Msg sent = packet(length, length);
    sent.addr = 1;
    const std::vector<uint8_t> bits = frame_bits(sent);
    hear(bits);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_TRUE(same_air_bytes(deliveries[0].msg, sent));
    EXPECT_EQ(deliveries[0].msg.crc, 1);
    EXPECT_EQ(deliveries[0].msg.strength, 1000);

    // Both bits of one pair inverted: still Manchester, one data bit wrong.
    const int data_start = RadioLineM$PREAMBLE_BITS + 8;
    for (int pair = 0; pair < int(bits.size() - data_start) / 2; pair += 5) {
      std::vector<uint8_t> bad = bits;
      bad[data_start + 2 * pair] ^= 1;
      bad[data_start + 2 * pair + 1] ^= 1;
      deliveries.clear();
      dbg_modes = DBG_CRC | DBG_PACKET;
      const std::string out = capture_stdout([&] {
        hear(bad);
        SIG_RADIO_QUIET_interrupt();
      });
      dbg_modes = 0;
      EXPECT_TRUE(deliveries.empty()) << "pair " << pair;
      // A wrong length (the header's fifth byte) makes a frame too long, or one that still
      // wants bytes when the channel goes quiet; any other wrong bit fails the CRC.
      const bool length_bit = pair >= 4 * 8 && pair < 5 * 8;
      const bool why = length_bit ? out.find("PACKET: frame dropped: length") != std::string::npos ||
                                        out.find("PACKET: frame lost") != std::string::npos ||
                                        out.find("CRC: frame dropped") != std::string::npos
                                  : count_lines(out, "CRC: frame dropped") == 1;
      EXPECT_TRUE(why) << "pair " << pair << ": " << out;
    }

    std::vector<uint8_t> inverted = bits;
    for (uint8_t& b : inverted) b ^= 1;
    deliveries.clear();
    hear(inverted);
    EXPECT_TRUE(deliveries.empty());
    EXPECT_FALSE(RadioLineM$state[1].synced);
  }
}

// Whatever the receiver heard before (silence, a run of 1s, another frame's data) and however
// late it joined the preamble, it finds the start symbol and reads the frame.
TEST(RadioLine, StartSymbolFoundAtEveryBitOffset) {
  ZIR_Msg sent = packet(3, 9);
  sent.addr = ZIR_BCAST_ADDR;
  const std::vector<uint8_t> bits = frame_bits(sent);
  const std::vector<uint8_t> data = frame_bits(packet(6, 2));
  for (int offset = 0; offset < 24; offset++) {
    const struct { const char* what; std::vector<uint8_t> before; } prefixes[] = {
        {"silence", std::vector<uint8_t>(offset, 0)},
        {"ones", std::vector<uint8_t>(offset, 1)},
        {"data", std::vector<uint8_t>(data.end() - offset, data.end())},
    };
    for (const auto& p : prefixes) {
      SCOPED_TRACE(std::string(p.what) + " " + std::to_string(offset));
      world(2, false);
      std::vector<uint8_t> heard = p.before;
      heard.insert(heard.end(), bits.begin(), bits.end());
      hear(heard);
      ASSERT_EQ(deliveries.size(), 1u);
      EXPECT_TRUE(same_air_bytes(deliveries[0].msg, sent));
    }
    if (offset <= RadioLineM$PREAMBLE_BITS - 4) {  // joined late, with 4 preamble bits left
      SCOPED_TRACE("late " + std::to_string(offset));
      world(2, false);
      hear(std::vector<uint8_t>(bits.begin() + offset, bits.end()));
      ASSERT_EQ(deliveries.size(), 1u);
      EXPECT_TRUE(same_air_bytes(deliveries[0].msg, sent));
    }
  }
}

TEST(Radio, PerfectLinkDeliversEveryPacket) {
  for (bool lossy : {false, true}) {
    SCOPED_TRACE(lossy ? "lossy cell" : "simple cell");
    world(2, lossy);
    ZIR_Msg msg = packet(4, 1);
    resend = true;
    resends_left = 49;
    send_from(0, ZIR_BCAST_ADDR, &msg);
    run_for(TICKS_PER_SECOND);
    ASSERT_EQ(dones.size(), 50u);
    ASSERT_EQ(deliveries.size(), 50u);
    for (size_t i = 0; i < dones.size(); i++) {
      EXPECT_EQ(dones[i].node, 0);
      EXPECT_EQ(dones[i].success, SUCCESS);
      EXPECT_EQ(deliveries[i].node, 1);
      EXPECT_TRUE(same_air_bytes(deliveries[i].msg, msg));
      EXPECT_EQ(deliveries[i].msg.group, ZIR_AM_GROUP);
      EXPECT_EQ(deliveries[i].msg.crc, 1);
      EXPECT_EQ(deliveries[i].msg.strength, 1000);
    }
    // Once the last frame is sent the channel stops: no event is left behind.
    EXPECT_EQ(radio_slot_event, nullptr);
    EXPECT_TRUE(queue_is_empty(&zir_state.queue));
  }
}

// A frame for another address is heard but not handed up; one for the node is.
TEST(Radio, AddressedDelivery) {
  world(3, false);
  ZIR_Msg msg = packet(2, 3);
  send_from(0, 2, &msg);
  run_for(TICKS_PER_SECOND / 10);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].node, 2);
  EXPECT_EQ(deliveries[0].msg.addr, 2);
}

TEST(Radio, LinkAtOneDeliversNothing) {
  for (bool lossy : {false, true}) {
    SCOPED_TRACE(lossy ? "lossy cell" : "simple cell");
    world(3, lossy);
    set_link_prob_value(0, 1, 1.0);
    ZIR_Msg msg = packet(4, 5);
    resend = true;
    resends_left = 9;
    send_from(0, ZIR_BCAST_ADDR, &msg);
    run_for(TICKS_PER_SECOND);
    ASSERT_EQ(dones.size(), 10u);
    int to1 = 0, to2 = 0;
    for (const auto& d : deliveries) (d.node == 1 ? to1 : to2)++;
    EXPECT_EQ(to1, 0);
    EXPECT_EQ(to2, 10);  // the other link still carries every packet
  }
}

// Bits inverted with probability p: a frame is found if the 12 bits the receiver looks for
// arrive (1-p)^12, and read right if the first bit of each of its n pairs does (1-p)^n; the
// second bit of a pair only makes a code violation. So deliveries and CRC drops follow from p.
TEST(Radio, PerBitLossGivesCrcDropsAtItsRate) {
  for (double p : {0.002, 0.01}) {
    SCOPED_TRACE(p);
    world(2, true);
    set_link_prob_value(0, 1, p);
    const int frames = 2000;
    ZIR_Msg msg = packet(4, 8);
    resend = true;
    resends_left = frames - 1;
    dbg_modes = DBG_CRC;
    const std::string out = capture_stdout([&] {
      send_from(0, ZIR_BCAST_ADDR, &msg);
      run_for(60 * TICKS_PER_SECOND);
    });
    dbg_modes = 0;
    ASSERT_EQ(dones.size(), size_t(frames));
    for (const auto& d : deliveries) ASSERT_TRUE(same_air_bytes(d.msg, msg));  // the CRC let nothing wrong through

    const int n = 8 * (5 + 4 + 2);
    const double found = std::pow(1 - p, 12);
    const double good = std::pow(1 - p, n);
    const double want_delivered = frames * found * good;
    const double sd_delivered = std::sqrt(want_delivered * (1 - found * good));
    EXPECT_NEAR(double(deliveries.size()), want_delivered, 4 * sd_delivered);
    // A wrong length byte ends some bad frames otherwise than by the CRC: at most the frames
    // whose length byte took an error, 1 - (1-p)^8 of them.
    const double want_dropped = frames * found * (1 - good);
    const double slack = 4 * std::sqrt(want_dropped) + frames * found * (1 - std::pow(1 - p, 8));
    const size_t dropped = count_lines(out, "CRC: frame dropped");
    EXPECT_NEAR(double(dropped), want_dropped, slack) << "delivered " << deliveries.size();
  }
}

// Two nodes asked to send at the same moment: the random waits differ, the later one finds
// the channel busy and waits again, and both packets arrive, one after the other.
TEST(Radio, BackoffSeparatesTwoSenders) {
  world(3, false);
  ZIR_Msg a = packet(4, 1), b = packet(4, 2);
  dbg_modes = DBG_RADIO;
  std::string out = capture_stdout([&] {
    send_from(0, ZIR_BCAST_ADDR, &a);
    send_from(1, ZIR_BCAST_ADDR, &b);
    run_for(TICKS_PER_SECOND);
  });
  dbg_modes = 0;
  ASSERT_EQ(dones.size(), 2u);
  EXPECT_EQ(dones[0].success, SUCCESS);
  EXPECT_EQ(dones[1].success, SUCCESS);
  EXPECT_NE(out.find("RADIO: channel busy, waiting"), std::string::npos);
  std::vector<delivery_t> at2;
  for (const auto& d : deliveries) {
    if (d.node == 2) at2.push_back(d);
  }
  ASSERT_EQ(at2.size(), 2u);
  EXPECT_EQ(deliveries.size(), 4u);  // each sender hears the other's packet too
  const int64_t frame_ticks = int64_t{RadioLineM$PREAMBLE_BITS + 8 + 16 * 11} * ZIRH_RADIO_TICKS_PER_BIT;
  EXPECT_GE(at2[1].time - at2[0].time, frame_ticks);
}

// The receive handler's answer is where the next frame goes; the buffer it kept is not
// touched again.
TEST(Radio, ReceiveBufferHandOver) {
  world(2, false);
  ZIR_Msg spare{};
  next_buffer = &spare;
  ZIR_Msg first = packet(3, 1), second = packet(3, 2);
  send_from(0, ZIR_BCAST_ADDR, &first);
  run_for(TICKS_PER_SECOND / 10);
  ASSERT_EQ(deliveries.size(), 1u);
  ZIR_MsgPtr kept = deliveries[0].buffer;
  EXPECT_NE(kept, &spare);
  next_buffer = nullptr;
  send_from(0, ZIR_BCAST_ADDR, &second);
  run_for(TICKS_PER_SECOND / 10);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[1].buffer, &spare);
  EXPECT_TRUE(same_air_bytes(spare, second));
  EXPECT_TRUE(same_air_bytes(*kept, first));
}

// A node that sends nothing makes no event and draws nothing; one send wakes only the nodes
// its links reach, and the channel stops when the frame ends.
TEST(Radio, IdleCostsNothingAndWakesOnlyNeighbours) {
  world(4, true);
  for (int i = 0; i < 4; i++) {  // only 0 -> 1 and 0 -> 2: no list, and none of the cell still owed
    radio_connectivity[i] = nullptr;
    radio_cell_pending[i] = false;
  }
  set_link_prob_value(0, 1, 0.0);
  set_link_prob_value(0, 2, 0.0);
  run_for(TICKS_PER_SECOND);
  EXPECT_TRUE(queue_is_empty(&zir_state.queue));
  ZIR_Msg msg = packet(4, 3);
  send_from(0, ZIR_BCAST_ADDR, &msg);
  run_for((RadioCsmaM$backoffWindow.value + 2) * ZIRH_RADIO_TICKS_PER_BIT);  // past the wait before sending
  ASSERT_EQ(radio_senders, (std::vector<int>{0}));
  EXPECT_EQ(radio_listeners, (std::vector<int>{2, 1}));
  const int bits = RadioLineM$PREAMBLE_BITS + 8 + 16 * 11;
  run_for(TICKS_PER_SECOND);
  EXPECT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(radio_slot_count, uint64_t(bits + 1));  // one slot a bit, one to take the last one off
  EXPECT_TRUE(radio_listeners.empty());
  EXPECT_EQ(radio_slot_event, nullptr);
}

// A node switched off while it waits to send, or while its frame is on the air, loses the
// packet; the channel goes quiet, its receiver gets nothing, and no event is left behind.
TEST(Radio, NodeSwitchedOffLosesItsPacket) {
  for (int64_t when : {int64_t{0}, 200 * ZIRH_RADIO_TICKS_PER_BIT}) {  // the wait is at most 64 bit times
    SCOPED_TRACE(when);
    world(2, false);
    ZIR_Msg msg = packet(4, 4);
    send_from(0, ZIR_BCAST_ADDR, &msg);
    run_for(when);
    EXPECT_EQ(radio_senders.empty(), when == 0);
    zir_state.moteOn[0] = false;
    run_for(TICKS_PER_SECOND);
    EXPECT_TRUE(deliveries.empty());
    EXPECT_TRUE(dones.empty());
    EXPECT_EQ(radio_active[1], 0);
    EXPECT_EQ(radio_slot_event, nullptr);
    EXPECT_TRUE(queue_is_empty(&zir_state.queue));
  }
}

// A node switched off and on again while its frame is on the air has lost that frame: the
// rest of it is never sent, so nobody receives it, no sendDone comes for it, and the channel
// is clear at once for the node's next packet and its neighbours'.
TEST(Radio, NodeRestartedUnderItsFrameSendsNoMoreOfIt) {
  world(2, false);
  ZIR_Msg msg = packet(4, 6), again = packet(3, 7);
  send_from(0, ZIR_BCAST_ADDR, &msg);
  int64_t t = zir_now();
  while (radio_senders.empty()) node_test_run_until(t += ZIRH_RADIO_TICKS_PER_BIT);
  node_test_run_until(t + 20 * ZIRH_RADIO_TICKS_PER_BIT);  // its preamble and start symbol are out
  for (bool on : {false, true}) {
    zir_state.moteOn[0] = on;
    zir_state.node_state[0].time = zir_now();
  }
  RadioC$initialise(0);  // what the node's start does to the stack
  dbg_modes = DBG_RADIO;
  const std::string out = capture_stdout([&] {
    send_from(0, ZIR_BCAST_ADDR, &again);
    run_for(TICKS_PER_SECOND);
  });
  dbg_modes = 0;
  EXPECT_EQ(count_lines(out, "channel busy"), 0u) << out;
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].msg, &again);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_TRUE(same_air_bytes(deliveries[0].msg, again));
  EXPECT_EQ(radio_active[1], 0);
  EXPECT_EQ(radio_slot_event, nullptr);
}

// A node's one antenna sends or listens: two nodes that start their frames together do not
// read each other's, even where neither hears itself (the lossy cell).
TEST(Radio, NoFrameIsReadWhileTheNodeSendsItsOwn) {
  for (bool lossy : {false, true}) {
    SCOPED_TRACE(lossy ? "lossy cell" : "simple cell");
    world(2, lossy);
    ZIR_Msg a = packet(4, 1), b = packet(4, 2);
    a.addr = b.addr = ZIR_BCAST_ADDR;
    zir_make_current(0);
    ASSERT_EQ(RadioFrameM$Frame$send(&a, 0), SUCCESS);
    zir_make_current(1);
    ASSERT_EQ(RadioFrameM$Frame$send(&b, 0), SUCCESS);
    run_for(TICKS_PER_SECOND);
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(radio_slot_event, nullptr);
  }
}

// A frame whose pairs came with one bit wrong (no Manchester pair, first bit still right)
// passes its CRC and says how many: strength is the share of clean pairs of the whole frame,
// header, data and CRC.
TEST(RadioLine, StrengthCountsTheFlawedPairsOfTheWholeFrame) {
  for (int flawed : {0, 1, 3, 20}) {
    SCOPED_TRACE(flawed);
    world(2, false);
    ZIR_Msg sent = packet(4, 4);
    sent.addr = 1;
    std::vector<uint8_t> bits = frame_bits(sent);
    const int data_start = RadioLineM$PREAMBLE_BITS + 8;
    for (int pair = 0; pair < flawed; pair++) bits[data_start + 2 * (4 * pair) + 1] ^= 1;
    hear(bits);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_TRUE(same_air_bytes(deliveries[0].msg, sent));
    const int pairs = 8 * (5 + 4 + 2);
    EXPECT_EQ(deliveries[0].msg.strength, (pairs - flawed) * 1000 / pairs);
  }
}

// Every length up to DATA_LENGTH goes out whole; one more is refused at once, with nothing
// taken and no sendDone.
TEST(Radio, SendTakesEveryLengthUpToDataLength) {
  const struct { uint8_t length; result_t result; } cases[] = {
      {0, SUCCESS}, {DATA_LENGTH, SUCCESS}, {DATA_LENGTH + 1, FAIL}, {255, FAIL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.length));
    world(2, false);
    ZIR_Msg msg = packet(DATA_LENGTH, 3);
    zir_make_current(0);
    EXPECT_EQ(RadioMsgM$SendMsg$send(1, c.length, &msg), c.result);
    run_for(TICKS_PER_SECOND);
    if (c.result == FAIL) {
      EXPECT_TRUE(dones.empty());
      EXPECT_TRUE(deliveries.empty());
      continue;
    }
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0].success, SUCCESS);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].msg.length, c.length);
    EXPECT_TRUE(same_air_bytes(deliveries[0].msg, msg));
  }
}

// One packet at a time: a second send while the first still waits to listen is refused and
// changes nothing; the first goes out and its sendDone comes, once.
TEST(Radio, SecondSendWhileTheFirstWaitsIsRefused) {
  world(2, false);
  ZIR_Msg first = packet(4, 1), second = packet(6, 2);
  send_from(0, ZIR_BCAST_ADDR, &first);
  zir_make_current(0);
  EXPECT_EQ(RadioMsgM$SendMsg$send(1, second.length, &second), FAIL);
  run_for(TICKS_PER_SECOND);
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].msg, &first);
  EXPECT_EQ(dones[0].success, SUCCESS);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_TRUE(same_air_bytes(deliveries[0].msg, first));
}

namespace {
// A frame of `count` bits from node n, straight onto the channel: it keeps the cell busy.
void occupy(int n, int count) {
  static std::vector<uint8_t> bits;
  bits.assign(count, 0);
  zir_make_current(static_cast<uint16_t>(n));
  ZIRH_radio_send(bits.data(), count, 0, 0);
}
}  // namespace

// A channel that stays busy: each listen that finds it so is counted, the wait after it is
// drawn from a window that doubles up to 16 x 64 bit times, and the tenth busy listen gives
// the packet up with FAIL. Nothing goes on the air.
TEST(Radio, BusyChannelBacksOffThenGivesUp) {
  world(2, false);
  occupy(1, 100000);  // 10 s; the whole backoff is at most 64 + 128 + ... + 6 x 1024 bit times
  ZIR_Msg msg = packet(4, 9);
  dbg_modes = DBG_RADIO;
  const std::string out = capture_stdout([&] {
    send_from(0, ZIR_BCAST_ADDR, &msg);
    run_for(2 * TICKS_PER_SECOND);
  });
  dbg_modes = 0;
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].msg, &msg);
  EXPECT_EQ(dones[0].success, FAIL);
  std::vector<int> waits;
  const std::string busy = "0: RADIO: channel busy, waiting ";
  for (size_t at = out.find(busy); at != std::string::npos; at = out.find(busy, at + 1)) {
    waits.push_back(std::atoi(out.c_str() + at + busy.size()));
  }
  ASSERT_EQ(waits.size(), size_t(RadioCsmaM$tries.value - 1));
  int longest = 0;
  for (size_t i = 0; i < waits.size(); i++) {
    const int window = RadioCsmaM$backoffWindow.value << std::min<int>(int(i) + 1, RadioBackoff$MAX_WINDOW_SHIFT);
    EXPECT_GE(waits[i], 1);
    EXPECT_LE(waits[i], window) << "wait " << i;
    longest = std::max(longest, waits[i]);
  }
  EXPECT_GT(longest, RadioCsmaM$backoffWindow.value);
  EXPECT_EQ(count_lines(out, "0: RADIO: channel busy 10 times, packet dropped.\n"), 1u);
  EXPECT_EQ(count_lines(out, "0: RADIO: channel clear"), 0u);
  EXPECT_TRUE(deliveries.empty());
}

// A front end sees each packet sent whole as a radio-sent event, and none that the medium
// access gave up on.
TEST(Radio, OnlyPacketsSentWholeReachTheFrontEnds) {
  world(2, false);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const char acks[8] = {1, 1, 1, 1, 1, 1, 1, 1};  // one for each event the run may send
  ASSERT_EQ(write(fds[1], acks, sizeof acks), ssize_t(sizeof acks));
  socketsInitialized = 1;
  eventClients[0] = fds[0];
  eventClientCount = 1;

  occupy(1, 100000);
  ZIR_Msg lost = packet(4, 1), sent = packet(5, 2);
  send_from(0, ZIR_BCAST_ADDR, &lost);
  run_for(11 * TICKS_PER_SECOND);  // past the busy frame
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].success, FAIL);
  send_from(0, 1, &sent);
  run_for(TICKS_PER_SECOND);

  eventClients[0] = -1;
  eventClientCount = 0;
  socketsInitialized = 0;
  ASSERT_EQ(dones.size(), 2u);
  EXPECT_EQ(dones[1].success, SUCCESS);
  uint8_t got[256];
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const ssize_t n = read(fds[1], got, sizeof got);
  close(fds[0]);
  close(fds[1]);
  ASSERT_EQ(n, 14 + 44);  // one event: type 1 from node 0, the packet record
  EXPECT_EQ(got[0] << 8 | got[1], AM_RADIOMSGSENTEVENT);
  EXPECT_EQ(got[2] << 8 | got[3], 0);
  ZIR_Msg record;
  std::memcpy(&record, got + 14, sizeof record);
  EXPECT_EQ(record.addr, 1);
  EXPECT_TRUE(same_air_bytes(record, sent));
}

namespace {
const mac_driver_t* const both_macs[] = {&RadioCsmaM$mac, &RadioLplM$mac};

bool is_lpl() { return RadioC$mac == &RadioLplM$mac; }

// Bits of a frame of `length` data bytes as the run's MAC sends it: the preamble before it
// (the LPL's long one), its own preamble and start symbol, then header, source (the LPL's),
// data and CRC, each byte 16 bits.
int64_t frame_bits(int length, bool long_preamble = true) {
  const int bytes = RadioFrameM$HEADER_BYTES + (RadioFrameM$carrySource ? RadioFrameM$SOURCE_BYTES : 0) + length + 2;
  const int64_t lead = is_lpl() && long_preamble ? RadioLplM$longPreamble() : 0;
  return lead + RadioLineM$PREAMBLE_BITS + 8 + 16 * bytes;
}

int64_t ticks_in(int n, uint8_t state) { return radio_state_ticks(n, state, zir_now()); }

// What the driver does to the radio when a front end switches node n off, and on again.
void switch_off(int n) {
  zir_state.moteOn[n] = false;
  zir_state.node_state[n].time = zir_now();
  zir_make_current(static_cast<uint16_t>(n));
  (void)RadioC$StdControl$stop();
}
void switch_on(int n) {
  RadioC$initialise(n);
  zir_state.moteOn[n] = true;
  zir_state.node_state[n].time = zir_now();
  zir_make_current(static_cast<uint16_t>(n));
  (void)RadioC$StdControl$init();
  (void)RadioC$StdControl$start();
}

int64_t frames_radio_off_of(int n) {
  for (int i = 0; i < results_figure_count(); i++) {
    const results_figure_t& f = results_figures()[i];
    if (std::strcmp(f.name, "frames_radio_off") == 0) return f.counts[n];
  }
  ADD_FAILURE() << "no figure frames_radio_off";
  return -1;
}

// The channel's figures recorded from here on.
void record_figures() {
  results_reset();
  results_record(true);
  radio_channel_declare_figures();
}
}  // namespace

// A node's radio time is all in one state or another; only a node that sends has transmit
// time, its frames' bits exactly, and a receiver is synchronised from the end of each start
// symbol to the frame's last bit.
TEST(RadioState, OnlyASenderTransmitsAndReceiversAreInsideTheFramesTheyTake) {
  for (const mac_driver_t* mac : both_macs) {
    SCOPED_TRACE(mac->name);
    world(3, SIMPLE, mac);
    ZIR_Msg msg = packet(4, 1);
    resend = true;
    resends_left = 4;
    send_from(0, ZIR_BCAST_ADDR, &msg);
    run_for(3 * TICKS_PER_SECOND);
    ASSERT_EQ(dones.size(), 5u);
    ASSERT_EQ(deliveries.size(), 10u);
    EXPECT_EQ(ticks_in(0, RADIO_STATE_TRANSMIT), 5 * frame_bits(4) * ZIRH_RADIO_TICKS_PER_BIT);
    const int data_bits = int(frame_bits(4, false)) - RadioLineM$PREAMBLE_BITS - 8;
    for (int n : {1, 2}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(ticks_in(n, RADIO_STATE_TRANSMIT), 0);
      EXPECT_EQ(ticks_in(n, RADIO_STATE_RECEIVE), 5 * data_bits * ZIRH_RADIO_TICKS_PER_BIT);
    }
    for (int n = 0; n < 3; n++) {
      int64_t total = 0;
      for (int s = 0; s < RADIO_STATES; s++) total += ticks_in(n, static_cast<uint8_t>(s));
      EXPECT_EQ(total, zir_now());
    }
  }
}

// On an idle network each node's radio is on for the sample at each check and off between:
// the duty cycle is the sample over the check interval, to the tick. Nothing is on the air.
TEST(RadioLpl, IdleDutyCycleIsTheSampleOverTheCheckInterval) {
  const struct { int64_t check; int64_t sample; } cases[] = {
      {100 * PARAM_MS, 8}, {20 * PARAM_MS, 3}, {TICKS_PER_SECOND, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    world(5, COUNTING, &RadioLplM$mac);
    RadioLplM$checkInterval.value = c.check;
    RadioLplM$sampleBits.value = c.sample;
    for (int n = 0; n < 5; n++) {  // started again, with these
      switch_off(n);
      switch_on(n);
    }
    const int64_t end = 10 * TICKS_PER_SECOND;
    node_test_run_until(end);
    const int64_t interval = c.check / ZIRH_RADIO_TICKS_PER_BIT;
    for (int n = 0; n < 5; n++) {
      SCOPED_TRACE(n);
      // Checks at one phase, an interval apart; each on from the middle of its slot.
      const int64_t first = (RadioLplM$state[n].nextCheck - 1) % interval + 1;
      int64_t on = 0;
      for (int64_t slot = first; slot * ZIRH_RADIO_TICKS_PER_BIT < end; slot += interval) {
        const int64_t from = slot * ZIRH_RADIO_TICKS_PER_BIT + ZIRH_RADIO_TICKS_PER_BIT / 2;
        on += std::max<int64_t>(0, std::min(end, from + c.sample * ZIRH_RADIO_TICKS_PER_BIT) - from);
      }
      EXPECT_EQ(radio_state_ticks(n, RADIO_STATE_LISTEN, end), on);
      EXPECT_EQ(radio_state_ticks(n, RADIO_STATE_RECEIVE, end) + radio_state_ticks(n, RADIO_STATE_TRANSMIT, end), 0);
      const double duty = double(on) / double(end);
      const double expected = double(c.sample) / double(interval);
      EXPECT_NEAR(duty, expected, expected * double(c.check) / double(end));
    }
    EXPECT_EQ(radio_slot_count, 0u);
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0), ZIRNODES);
  }
}

// Over a perfect link every unicast and broadcast arrives, no later than the first backoff
// window (64 bit times), the preamble and the frame allow, and a bit time to the first slot
// boundary: W + lead + frame bits + 1 bit times after the send, for the CSMA (no lead) and the
// LPL (a lead of check interval + sample, 4008 bits). Under the LPL no sooner than one check
// interval either, since the preamble alone is that long; the receiver then sleeps again.
TEST(RadioLpl, PerfectLinkLatencyIsBoundedByBackoffPreambleAndFrame) {
  for (const mac_driver_t* mac : both_macs) {
    for (uint16_t to : {uint16_t{1}, ZIR_BCAST_ADDR}) {
      SCOPED_TRACE(std::string(mac->name) + " to " + std::to_string(to));
      world(2, SIMPLE, mac);
      ZIR_Msg msg = packet(6, 2);
      const int64_t bound = (RadioCsmaM$backoffWindow.value + frame_bits(6) + 1) * ZIRH_RADIO_TICKS_PER_BIT;
      int64_t longest = 0;
      for (int k = 0; k < 20; k++) {
        send_from(0, to, &msg);
        const int64_t sent = zir_now();
        run_for(bound);
        ASSERT_EQ(deliveries.size(), size_t(k + 1));
        const int64_t latency = deliveries.back().time - sent;
        EXPECT_LE(latency, bound) << "packet " << k;
        if (is_lpl()) {
          EXPECT_GE(latency, RadioLplM$checkInterval.value) << "packet " << k;
        }
        longest = std::max(longest, latency);
        run_for(TICKS_PER_SECOND / 7 + std::rand() % TICKS_PER_SECOND);  // another phase of the checks
        if (is_lpl()) {
          EXPECT_EQ(RadioLplM$state[1].state, RadioLplM$SLEEPING);
        }
      }
      EXPECT_EQ(dones.size(), 20u);
      EXPECT_GT(longest, bound - RadioCsmaM$backoffWindow.value * ZIRH_RADIO_TICKS_PER_BIT);
    }
  }
}

// A node that has just received a frame knows its sender listens for a while: an answer sent
// at once goes with the frame's own short preamble and is heard within the window; one sent
// after the window goes with the long one.
TEST(RadioLpl, AnAnswerInTheListenWindowTakesTheShortPreamble) {
  for (bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "at once" : "after the window");
    world(2, SIMPLE, &RadioLplM$mac);
    ZIR_Msg msg = packet(4, 3);
    reply = packet(6, 4);
    if (at_once) {
      replier = 1;
      reply_to = 0;
    }
    send_from(0, 1, &msg);
    run_for(TICKS_PER_SECOND / 4);
    ASSERT_EQ(deliveries.size(), at_once ? 2u : 1u);
    if (!at_once) {
      run_for(RadioLplM$listenWindow.value);
      send_from(1, 0, &reply);
    }
    const int64_t asked = deliveries[0].time;
    run_for(TICKS_PER_SECOND / 2);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].node, 0);
    EXPECT_TRUE(same_air_bytes(deliveries[1].msg, reply));
    EXPECT_EQ(ticks_in(1, RADIO_STATE_TRANSMIT), frame_bits(6, !at_once) * ZIRH_RADIO_TICKS_PER_BIT);
    if (at_once) {
      EXPECT_LE(deliveries[1].time - asked,
                (RadioLplM$backoffWindow.value + frame_bits(6, false) + 2) * ZIRH_RADIO_TICKS_PER_BIT);
    }
    EXPECT_EQ(RadioLplM$state[0].state, RadioLplM$SLEEPING);
  }
}

// A radio that is off is not sampled, never signalled and costs the channel nothing: the
// frame costs what it costs with only the other receiver listening. The frame is lost to it,
// and counted; a radio that wakes before the start symbol has passed takes the frame in.
TEST(RadioPower, ASleepingRadioCostsNothingAndLosesTheFrame) {
  for (const mac_driver_t* mac : both_macs) {
    SCOPED_TRACE(mac->name);
    world(3, COUNTING, mac);
    record_figures();
    for (int n : {0, 1}) {  // 2 stays asleep (LPL) or is switched off by its MAC (CSMA)
      zir_make_current(static_cast<uint16_t>(n));
      RadioLineM$Radio$power(true);
    }
    zir_make_current(2);
    RadioLineM$Radio$power(false);
    ZIR_Msg msg = packet(5, 6);
    msg.addr = ZIR_BCAST_ADDR;
    if (is_lpl()) {  // well before node 2's next check
      int64_t t = zir_now();
      while (RadioLplM$state[2].nextCheck - zir_now() / ZIRH_RADIO_TICKS_PER_BIT < 1000) {
        node_test_run_until(t += 100 * ZIRH_RADIO_TICKS_PER_BIT);
      }
    }
    zir_make_current(0);
    ASSERT_EQ(RadioFrameM$Frame$send(&msg, 0), SUCCESS);
    const int64_t bits = frame_bits(5, false);
    const uint64_t slots_before = radio_slot_count;
    run_for(bits / 2 * ZIRH_RADIO_TICKS_PER_BIT);
    EXPECT_EQ(radio_listeners, std::vector<int>{1});  // node 2 is not among those the channel visits
    run_for((bits / 2 + 2) * ZIRH_RADIO_TICKS_PER_BIT);
    EXPECT_EQ(radio_slot_count - slots_before, uint64_t(bits + 1));  // one slot a bit, one to take the last off
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].node, 1);
    EXPECT_EQ(samples[1], bits);
    EXPECT_EQ(samples[2], 0);
    EXPECT_EQ(RadioLineM$state[2].shift, 0);
    EXPECT_EQ(ticks_in(2, RADIO_STATE_RECEIVE), 0);
    EXPECT_EQ(frames_radio_off_of(2), 1);
    EXPECT_EQ(frames_radio_off_of(1), 0);
    EXPECT_TRUE(radio_listeners.empty());

    // Again behind a preamble of 400 bits, node 2 waking in its middle.
    zir_make_current(0);
    ASSERT_EQ(RadioFrameM$Frame$send(&msg, 400), SUCCESS);
    run_for(200 * ZIRH_RADIO_TICKS_PER_BIT);
    EXPECT_EQ(samples[2], 0);
    zir_make_current(2);
    RadioLineM$Radio$power(true);
    run_for((bits + 300) * ZIRH_RADIO_TICKS_PER_BIT);
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[2].node, 2);
    EXPECT_GT(samples[2], bits);
    EXPECT_LT(samples[2], bits + 400);
    EXPECT_EQ(frames_radio_off_of(2), 1);
    results_reset();
  }
}

// A node switched off in the middle of its preamble or its frame: its radio is off from that
// moment, nobody takes the frame, no sendDone comes, and started again it is in its MAC's
// first state (the CSMA listening, the LPL asleep until a check) and sends again.
TEST(RadioPower, ANodeSwitchedOffMidFrameIsOffAndStartsAgainAfresh) {
  const struct { const mac_driver_t* mac; int64_t at_bit; } cases[] = {
      {&RadioCsmaM$mac, 100}, {&RadioLplM$mac, 2000}, {&RadioLplM$mac, 4100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mac->name) + " at bit " + std::to_string(c.at_bit));
    world(2, SIMPLE, c.mac);
    ZIR_Msg msg = packet(4, 5);
    send_from(0, ZIR_BCAST_ADDR, &msg);
    int64_t t = zir_now();
    const radio_channel_node_t& st = radio_channel_nodes[0];
    while (st.bits == nullptr || st.done + st.next < c.at_bit) node_test_run_until(t += ZIRH_RADIO_TICKS_PER_BIT);
    ASSERT_EQ(radio_state_nodes[0].state, RADIO_STATE_TRANSMIT);
    switch_off(0);
    const int64_t off = zir_now();
    EXPECT_EQ(radio_state_nodes[0].state, RADIO_STATE_OFF);
    EXPECT_EQ(radio_state_nodes[0].since, off);
    const int64_t off_before = ticks_in(0, RADIO_STATE_OFF);
    run_for(TICKS_PER_SECOND);
    EXPECT_EQ(ticks_in(0, RADIO_STATE_OFF) - off_before, zir_now() - off);
    EXPECT_TRUE(deliveries.empty());
    EXPECT_TRUE(dones.empty());
    EXPECT_EQ(radio_slot_event, nullptr);

    switch_on(0);
    if (is_lpl()) {
      EXPECT_EQ(radio_state_nodes[0].state, RADIO_STATE_OFF);
      EXPECT_EQ(RadioLplM$state[0].state, RadioLplM$SLEEPING);
      EXPECT_GT(RadioLplM$state[0].nextCheck, zir_now() / ZIRH_RADIO_TICKS_PER_BIT);
    } else {
      EXPECT_EQ(radio_state_nodes[0].state, RADIO_STATE_LISTEN);
      EXPECT_EQ(RadioCsmaM$state[0].state, RadioCsmaM$IDLE);
    }
    send_from(0, ZIR_BCAST_ADDR, &msg);
    run_for(TICKS_PER_SECOND / 2);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0].success, SUCCESS);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_TRUE(same_air_bytes(deliveries[0].msg, msg));
  }
}

// A check that finds the channel busy keeps the radio on for the frame; when none comes (a
// carrier with no start symbol), the radio goes off after the stated time and checks again.
TEST(RadioLpl, AChannelBusyWithoutAFrameTimesOut) {
  world(2, SIMPLE, &RadioLplM$mac);
  const int64_t hearing = RadioLplM$hearingBits();
  occupy(0, int(5 * hearing));
  dbg_modes = DBG_RADIO;
  const std::string out = capture_stdout([&] { run_for(4 * hearing * ZIRH_RADIO_TICKS_PER_BIT); });
  dbg_modes = 0;
  const size_t timeouts =
      count_lines(out, "1: RADIO: no frame heard within " + std::to_string(hearing) + " bit times, radio off.\n");
  const size_t busy = count_lines(out, "1: RADIO: channel busy at the check, radio stays on.\n");
  std::string mine;
  for (size_t at = out.find("1: RADIO: "); at != std::string::npos; at = out.find("1: RADIO: ", at + 1)) {
    if (out.compare(at, 20, "1: RADIO: heard bit ") != 0) mine += out.substr(at, out.find('\n', at) - at + 1);
  }
  EXPECT_GE(timeouts, 2u) << mine;
  EXPECT_LE(busy - timeouts, 1u);
  EXPECT_LE(ticks_in(1, RADIO_STATE_LISTEN), int64_t(busy) * (RadioLplM$sampleBits.value + hearing) *
                                                 ZIRH_RADIO_TICKS_PER_BIT);
  EXPECT_TRUE(deliveries.empty());
}

// The lossy model draws once per link for every bit sent, whoever listens: a receiver asleep
// takes no draw away from the run's stream, and the others receive what they would have.
TEST(RadioPower, ASleepingReceiverTakesNoDrawFromTheModel) {
  int next[2];
  std::vector<delivery_t> got[2];
  for (bool asleep : {false, true}) {
    SCOPED_TRACE(asleep ? "node 2 asleep" : "node 2 awake");
    world(3, LOSSY);
    set_link_prob_value(0, 1, 0.01);
    if (asleep) {
      zir_make_current(2);
      RadioLineM$Radio$power(false);
    }
    ZIR_Msg msg = packet(6, 3);
    resend = true;
    resends_left = 19;
    send_from(0, ZIR_BCAST_ADDR, &msg);
    run_for(TICKS_PER_SECOND);
    ASSERT_EQ(dones.size(), 20u);
    next[asleep] = std::rand();
    for (const auto& d : deliveries) {
      if (d.node == 1) got[asleep].push_back(d);
      EXPECT_TRUE(!asleep || d.node != 2);
    }
  }
  EXPECT_EQ(next[0], next[1]);
  ASSERT_EQ(got[0].size(), got[1].size());
  for (size_t i = 0; i < got[0].size(); i++) EXPECT_EQ(got[0][i].time, got[1][i].time);
}
