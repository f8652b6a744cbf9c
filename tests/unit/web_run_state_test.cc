// The bridge's picture of a run, read through the client library from the nodes' messages
// and from its own commands.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "web/page_state.h"
#include "web/run_state.h"

namespace {

using plexa::Power;
constexpr int64_t SECOND = 4'000'000;

plexa::Event debug(int64_t time, uint16_t node, const char* text) {
  return plexa::Event{GuiMsg{0, node, time, 512}, plexa::DebugText{text}};
}

plexa::Event init(int nodes) {
  PlexaInitEvent e{};
  e.numMotes = nodes;
  return plexa::Event{GuiMsg{4, 65535, 0, 4}, e};
}

std::map<uint16_t, web::NodeView> changed(web::RunState& s, web::Batch* batch = nullptr) {
  web::Batch b = s.take_batch();
  std::map<uint16_t, web::NodeView> m(b.changed.begin(), b.changed.end());
  if (batch) *batch = std::move(b);
  return m;
}

TEST(RunState, FollowsLedsAndCounterFromTheMessages) {
  web::RunState s;
  s.begin_run(1);
  const struct {
    const char* text;
    uint8_t leds;
    int32_t counter;
  } steps[] = {
      {"LEDS: initialized.\n", 0, 0},      {"timer fired, counter: 5\n", 0, 5}, {"LEDS: Green on.\n", 1, 5},
      {"LEDS: Red off.\n", 1, 5},          {"LEDS: Yellow on.\n", 5, 5},        {"timer fired, counter: 6\n", 5, 6},
      {"LEDS: Green off.\n", 4, 6},        {"LEDS: Red on.\n", 6, 6},           {"LEDS: initialized.\n", 0, 0},
  };
  // The page's picture: each batch's changed nodes laid over the last.
  std::map<uint16_t, web::NodeView> picture;
  int64_t t = SECOND;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    s.on_event(debug(t++, 3, step.text));
    for (const auto& [node, view] : changed(s)) picture[node] = view;
    ASSERT_EQ(picture.size(), 1u);
    EXPECT_EQ(picture[3].leds, step.leds);
    EXPECT_EQ(picture[3].counter, step.counter);
    EXPECT_EQ(picture[3].power, Power::on);
  }
  // A message that changes nothing of the node leaves it out of the batch, but not the log.
  s.on_event(debug(t, 3, "timer fired, counter: x\n"));
  web::Batch b;
  EXPECT_TRUE(changed(s, &b).empty());
  EXPECT_EQ(b.log.size(), 1u);
}

TEST(RunState, BatchCarriesTheLogInOrderAndEachChangedNodeOnce) {
  web::RunState s;
  s.begin_run(1);
  s.on_event(debug(10, 1, "LEDS: Red on.\n"));
  s.on_event(debug(11, 2, "LEDS: Red on.\n"));
  s.on_event(debug(12, 1, "LEDS: Red off.\n"));
  s.on_event(debug(13, 65535, "a message of no node\n"));
  web::Batch b;
  auto m = changed(s, &b);
  ASSERT_EQ(b.log.size(), 4u);
  EXPECT_EQ(b.log[2].time, 12);
  EXPECT_EQ(b.log[2].node, 1);
  EXPECT_EQ(b.log[2].text, "LEDS: Red off.");
  EXPECT_EQ(b.log[3].node, 65535);
  EXPECT_EQ(b.changed.size(), 2u);
  EXPECT_EQ(m[1].leds, 0);
  EXPECT_EQ(m[2].leds, 2);
  EXPECT_EQ(b.time, 13);
  EXPECT_EQ(b.messages, 4u);
  EXPECT_EQ(b.node_count, 3);  // one more than the highest node seen, without a start-up event
  EXPECT_TRUE(s.take_batch().log.empty());
  s.on_event(init(25));
  EXPECT_EQ(s.take_batch().node_count, 25);
  EXPECT_EQ(s.take_batch().messages, 4u);  // the start-up event is no message
}

// Packets and readings reach the log under their type's one name; they are no messages.
TEST(RunState, PacketsAndReadingsAreLoggedByTheirTypesName) {
  web::RunState s;
  s.begin_run(1);
  ZIR_Msg packet{};
  packet.addr = 65535;
  packet.type = 4;
  packet.length = 3;
  s.on_event(plexa::Event{GuiMsg{1, 7, SECOND, 44}, RadioMsgSentEvent{packet}});
  packet.addr = 126;
  s.on_event(plexa::Event{GuiMsg{2, 7, SECOND + 1, 44}, UARTMsgSentEvent{packet}});
  ADCDataReadyEvent adc{};
  adc.port = 2;
  adc.data = 700;
  s.on_event(plexa::Event{GuiMsg{3, 8, SECOND + 2, 4}, adc});
  web::Batch b;
  auto m = changed(s, &b);
  ASSERT_EQ(b.log.size(), 3u);
  EXPECT_EQ(b.log[0].text, "[radio] sent to 65535, type 4, 3 bytes");
  EXPECT_EQ(b.log[1].text, "[uart] sent to 126, type 4, 3 bytes");
  EXPECT_EQ(b.log[2].text, "[adc] port 2 reads 700");
  EXPECT_EQ(b.log[2].node, 8);
  EXPECT_EQ(b.messages, 0u);
  EXPECT_EQ(m[7].power, Power::on);  // a node that sends is on
}

// A node the bridge has seen nothing of is not booted, not a node whose counter is 0:
// the pages are told so, and a full picture leaves it out.
// A network thread that stops taking batches must not let the log grow without end: what
// does not fit is counted, and nodes still move.
TEST(RunState, ThePendingLogIsBoundedAndCountsWhatItLeavesOut) {
  const std::string text = "timer fired, counter: 1";
  const size_t line = sizeof(web::LogLine) + text.size();
  web::RunState s(100 * line);
  s.begin_run(1);
  for (int i = 0; i < 250; i++) s.on_event(debug(i, 4, i == 249 ? "LEDS: Red on." : text.c_str()));
  web::Batch b;
  auto m = changed(s, &b);
  ASSERT_EQ(b.log.size(), 100u);
  EXPECT_EQ(b.log.back().time, 99);  // the first ones are kept, in order
  EXPECT_EQ(b.dropped, 150u);
  EXPECT_EQ(b.messages, 250u);
  EXPECT_EQ(m[4].leds, 2);
  // The next batch has room again, and nothing more to report.
  s.on_event(debug(300, 4, text.c_str()));
  changed(s, &b);
  EXPECT_EQ(b.log.size(), 1u);
  EXPECT_EQ(b.dropped, 0u);
}

TEST(RunState, NodesNotSeenYetAreNotBooted) {
  web::RunState s;
  s.begin_run(1);
  s.on_event(init(5));
  s.on_event(debug(SECOND, 2, "LEDS: Green on.\n"));
  auto all = s.snapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, 2);
  EXPECT_EQ(all[0].second.power, Power::on);
  EXPECT_FALSE(all[0].second.counter.has_value());  // no counter message, no start seen
}

// The pages show any node the protocol can number, whatever node limit the bridge was
// built with: a run of 10,000 nodes is shown whole.
TEST(RunState, NodesPastTheBuildsLimitAreShownUpToTheProtocolsLast) {
  web::RunState s;
  s.begin_run(1);
  s.on_event(init(70000));
  EXPECT_EQ(s.take_batch().node_count, 65535);
  s.on_event(init(10000));
  for (uint16_t node : {uint16_t{999}, uint16_t{1000}, uint16_t{9999}, uint16_t{65534}}) {
    s.on_event(debug(SECOND, node, "LEDS: Yellow on.\n"));
  }
  s.on_event(debug(SECOND, 65535, "LEDS: Yellow on.\n"));  // the broadcast address is no node
  web::Batch b;
  auto m = changed(s, &b);
  EXPECT_EQ(b.node_count, 10000);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[9999].leds, 4);
  EXPECT_EQ(m[65534].leds, 4);
  EXPECT_EQ(m[1000].power, Power::on);
  EXPECT_EQ(s.snapshot().back().first, 9999);  // a full picture: the run's nodes
}

TEST(RunState, ATurnedOffNodeStaysDarkUntilItStartsAgain) {
  web::RunState s;
  s.begin_run(1);
  s.on_event(debug(10 * SECOND, 4, "timer fired, counter: 9\n"));
  s.on_event(debug(10 * SECOND, 4, "LEDS: Red on.\n"));
  s.node_switched(4, false);
  auto m = changed(s);
  EXPECT_EQ(m[4].power, Power::off);
  EXPECT_EQ(m[4].leds, 0);
  // What the node's last event began still arrives after the command.
  s.on_event(debug(10 * SECOND, 4, "LEDS: Green on.\n"));
  s.on_event(debug(11 * SECOND, 4, "timer fired, counter: 10\n"));
  EXPECT_TRUE(changed(s).empty());
  // Turned on by this bridge: the simulator starts the node afresh.
  s.node_switched(4, true);
  m = changed(s);
  EXPECT_EQ(m[4].power, Power::on);
  EXPECT_EQ(m[4].counter, 0);
  EXPECT_EQ(m[4].leds, 0);
}

// The timelines' record: what each node shows, and when it changed. A node turned off
// shows nothing from that moment, whatever its last event still prints; one turned on is
// dark until its LEDs are set again.
TEST(RunState, LedChangesGoDarkFromTheMomentANodeIsTurnedOff) {
  web::RunState s;
  s.begin_run(1);
  s.on_event(debug(10 * SECOND, 4, "LEDS: Red on.\n"));
  s.on_event(debug(10 * SECOND + 1, 4, "LEDS: Red on.\n"));  // no change
  s.on_event(debug(10 * SECOND + 2, 5, "LEDS: Green on.\n"));
  s.node_switched(4, false);
  s.on_event(debug(10 * SECOND + 3, 4, "LEDS: Yellow on.\n"));
  s.on_event(debug(12 * SECOND, 5, "LEDS: Green off.\n"));
  s.node_switched(4, true);
  s.on_event(debug(13 * SECOND, 4, "LEDS: Green on.\n"));
  web::Batch b = s.take_batch();
  const struct {
    int64_t time;
    uint16_t node;
    uint8_t leds;
  } expected[] = {
      {10 * SECOND, 4, 2}, {10 * SECOND + 2, 5, 1}, {10 * SECOND + 2, 4, 0}, {12 * SECOND, 5, 0}, {13 * SECOND, 4, 1},
  };
  ASSERT_EQ(b.leds.size(), std::size(expected));
  for (size_t i = 0; i < b.leds.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.leds[i].time, expected[i].time);
    EXPECT_EQ(b.leds[i].node, expected[i].node);
    EXPECT_EQ(b.leds[i].leds, expected[i].leds);
  }
  // Which LED each line lit, for the log's colours.
  ASSERT_EQ(b.log.size(), 6u);
  EXPECT_EQ(b.log[0].lit, 2);
  EXPECT_EQ(b.log[3].lit, 4);
  EXPECT_EQ(b.log[4].lit, 0);
  EXPECT_EQ(b.log[5].lit, 1);
  EXPECT_TRUE(s.take_batch().leds.empty());
}

TEST(RunState, ANewRunStartsAfreshAndKeepsThePause) {
  web::RunState s;
  s.begin_run(1);
  s.on_event(debug(1, 7, "LEDS: Red on.\n"));
  s.set_paused(true);
  EXPECT_EQ(s.take_batch().status, web::RunStatus::paused);
  s.end_run();
  EXPECT_EQ(s.take_batch().status, web::RunStatus::ended);
  s.begin_run(2);
  web::Batch b = s.take_batch();
  EXPECT_EQ(b.run, 2u);
  EXPECT_EQ(b.status, web::RunStatus::paused);
  EXPECT_EQ(b.messages, 0u);
  EXPECT_TRUE(s.snapshot().empty());
  s.set_paused(false);
  EXPECT_EQ(s.take_batch().status, web::RunStatus::running);
}

// Who missed a packet follows a page's link change for the rest of its run; the next run's
// simulator reads the connectivity file anew, and so does the bridge.
TEST(RunState, ALinkChangeHoldsForItsRunOnly) {
  web::RunState s;
  s.set_file_links({{{0, 1}, 0.0}, {{1, 0}, 0.0}});
  auto packet = [&](int64_t t) {
    RadioMsgSentEvent e{};
    e.message.length = 4;  // 11 bytes on the air
    s.on_event(debug(t - 19'650, 0, "PACKET: sending a frame of 11 bytes to 65535.\n"));
    s.on_event(plexa::Event{GuiMsg{AM_RADIOMSGSENTEVENT, 0, t, sizeof e}, e});
    web::Batch b = s.take_batch();
    EXPECT_EQ(b.packets.size(), 1u);
    return b.packets.empty() ? plexa::Packet{} : b.packets.back();
  };
  s.begin_run(1);
  EXPECT_EQ(packet(SECOND).missed.size(), 1u);  // node 1, a neighbour
  s.set_link(1, 0, 1, 1.0);
  web::Batch b = s.take_batch();
  ASSERT_EQ(b.links.size(), 1u);
  EXPECT_EQ((std::tuple{b.links[0].from, b.links[0].to, b.links[0].prob}), (std::tuple{0, 1, 1.0}));
  EXPECT_TRUE(packet(2 * SECOND).missed.empty());  // a neighbour no more
  ASSERT_EQ(s.link_changes().size(), 1u);
  s.end_run();
  s.take_batch();

  s.begin_run(2);
  EXPECT_TRUE(s.link_changes().empty());
  EXPECT_EQ(packet(SECOND).missed.size(), 1u);
  s.set_link(1, 0, 1, 1.0);  // the last run's simulator took it: not this run's
  EXPECT_TRUE(s.take_batch().links.empty());
  EXPECT_TRUE(s.link_changes().empty());
  EXPECT_EQ(packet(2 * SECOND).missed.size(), 1u);
  EXPECT_EQ(s.file_links().at({0, 1}), 0.0);
}

TEST(RunState, ANewRunWaitsUntilThePagesHaveTheLastOnesEnd) {
  web::RunState s;
  s.begin_run(1);
  s.on_event(debug(1, 7, "LEDS: Red on.\n"));
  s.end_run();
  std::atomic<bool> begun{false};
  std::thread next([&] {
    s.begin_run(2);
    begun = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(begun);
  web::Batch last = s.take_batch();
  next.join();
  EXPECT_EQ(last.run, 1u);
  EXPECT_EQ(last.status, web::RunStatus::ended);
  ASSERT_EQ(last.log.size(), 1u);
  EXPECT_EQ(last.log[0].text, "LEDS: Red on.");
  EXPECT_EQ(s.take_batch().run, 2u);
}

template <class T>
plexa::Event record(int64_t time, uint16_t node, T payload) {
  return plexa::Event{GuiMsg{plexa::typeOf(payload), node, time, 0}, std::move(payload)};
}

// What the typed records tell reaches the pages in their state messages: each node's radio
// state and attributes with the node, the figures when one changed, all of them in the whole
// picture; a node told of by records alone is among the nodes seen.
TEST(RunState, RecordsReachThePagesWithTheirNodesAndTheFiguresWhenTheyChange) {
  web::RunState s;
  s.begin_run(1);
  s.on_event(record(SECOND, 2, RadioStateEvent{RADIO_RECEIVE}));
  s.on_event(record(SECOND, 2, plexa::NodeAttribute{"parent", ATTRIBUTE_NODE, 0, 1, 0, 0, ""}));
  s.on_event(record(SECOND, 2, plexa::NodeAttribute{"hops", ATTRIBUTE_NUMBER, 0, ATTRIBUTE_NO_NODE, 0, 2, ""}));
  s.on_event(record(SECOND, 4, plexa::NodeAttribute{"role", ATTRIBUTE_TEXT, 0, ATTRIBUTE_NO_NODE, 0, 0, "sink"}));
  s.on_event(record(SECOND, 0, plexa::FigureValues{"Radio", "tx_time", FIGURE_TIME, false, {0.5, std::nan(""), 1}}));
  web::Batch b;
  std::map<uint16_t, web::NodeView> nodes = changed(s, &b);
  EXPECT_EQ(nodes.size(), 2u) << "the figure's first node is not changed by it";
  EXPECT_EQ(nodes[2].radio, RADIO_RECEIVE);
  ASSERT_EQ(nodes[2].attributes.size(), 2u);
  EXPECT_EQ(nodes[2].attributes[0].node, 1);
  ASSERT_TRUE(b.figures);
  ASSERT_EQ(b.figures->size(), 1u);

  using nlohmann::json;
  json j = json::parse(web::encode_page_state(b, b.changed, false, {}));
  EXPECT_EQ(j["radioStates"], json::parse("[2, 2]"));
  EXPECT_EQ(j["radioChanges"], json::parse("[0, 2, 2]"));
  EXPECT_EQ(j["s0"], SECOND);
  EXPECT_EQ(j["attributes"], json::parse(R"([2, [["parent", 2, 1], ["hops", 0, 2.0]], 4, [["role", 1, "sink"]]])"));
  EXPECT_EQ(j["figures"], json::parse(R"([["Radio", "tx_time", 1, 4000000, [0.5, null, 1.0]]])"));
  // Of the nodes seen: their state, power unknown, with the records' parts.
  EXPECT_EQ(j["changed"], json::parse("[2, 0, null, 0, 4, 0, null, 0]"));

  // Nothing new: no figures; the node's next change carries its attributes whole.
  s.on_event(record(2 * SECOND, 2, plexa::NodeAttribute{"hops", ATTRIBUTE_NUMBER, 0, ATTRIBUTE_NO_NODE, 0, 3, ""}));
  nodes = changed(s, &b);
  EXPECT_FALSE(b.figures);
  j = json::parse(web::encode_page_state(b, b.changed, false, {}));
  EXPECT_EQ(j["attributes"], json::parse(R"([2, [["parent", 2, 1], ["hops", 0, 3.0]]])"));
  EXPECT_FALSE(j.contains("figures"));
  // Every change of a radio state reaches the timelines, however many come between two batches.
  s.on_event(record(3 * SECOND, 4, RadioStateEvent{RADIO_TRANSMIT}));
  s.on_event(record(3 * SECOND + 800, 4, RadioStateEvent{RADIO_LISTEN}));
  changed(s, &b);
  j = json::parse(web::encode_page_state(b, b.changed, false, {}));
  EXPECT_EQ(j["radioChanges"], json::parse("[0, 4, 3, 800, 4, 1]"));
  EXPECT_EQ(j["s0"], 3 * SECOND);
  EXPECT_EQ(j["radioStates"], json::parse("[4, 1]"));
  // The whole picture for a page that has just come.
  auto all = s.snapshot();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(s.figures().size(), 1u);
}

}  // namespace
