// The node-state reader against the table of node messages that every reader of them is
// held to (tests/data/node_messages.json), and what each call reports as changed.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "client/plexa/node_state.h"

namespace {

using Json = nlohmann::json;

Json table() {
  // PLEXA_SOURCE_DIR has to be a string literal, since it is joined to the path at compile time.
  std::ifstream in(PLEXA_SOURCE_DIR "/tests/data/node_messages.json");
  // This check does not stop the function. With no file to read, parse then throws and the test
  // ends there, so a missing table cannot pass as an empty one.
  EXPECT_TRUE(in.good());
  return Json::parse(in);
}

// The header gives 512 as its length whatever the text's own length is.
plexa::Event debug(uint16_t node, int64_t time, const std::string& text) {
  return {GuiMsg{AM_DEBUGMSGEVENT, node, time, 512}, plexa::DebugText{text}};
}

// Builds a packet from its row. A missing key makes at() throw. The length comes from the row and
// not from the number of data bytes, so the two may differ, and bytes the row leaves out stay
// zero.
ZIR_Msg packetOf(const Json& j) {
  ZIR_Msg m{};
  m.addr = j.at("addr").get<uint16_t>();
  m.type = j.at("type").get<uint8_t>();
  m.length = j.at("length").get<uint8_t>();
  const Json& data = j.at("data");
  // The table writes bytes as 0 to 255 while the packet holds them signed: 200 is stored as -56,
  // and packetJson's cast brings it back to 200. Data past DATA_LENGTH is dropped.
  for (size_t i = 0; i < data.size() && i < DATA_LENGTH; i++) m.data[i] = static_cast<int8_t>(data[i].get<int>());
  return m;
}

// A recorded event as the library decodes it.
plexa::Event eventOf(const Json& j) {
  uint16_t node = j.at("node").get<uint16_t>();
  int64_t t = j.at("t").get<int64_t>();
  std::string type = j.at("type").get<std::string>();
  int number = plexa::eventTypeNumber(type);
  // An unknown name gives -1. The check reports it but does not return, so the switch below falls
  // to its default and looks for "nodes".
  EXPECT_GE(number, 0) << type;
  GuiMsg h{static_cast<uint16_t>(number), node, t, static_cast<uint16_t>(eventPayloadSize(static_cast<uint16_t>(number)))};
  switch (number) {
    case AM_DEBUGMSGEVENT: return {h, plexa::DebugText{j.at("text").get<std::string>()}};
    case AM_RADIOMSGSENTEVENT: return {h, RadioMsgSentEvent{packetOf(j.at("msg"))}};
    case AM_UARTMSGSENTEVENT: return {h, UARTMsgSentEvent{packetOf(j.at("msg"))}};
    case AM_ADCDATAREADYEVENT: return {h, ADCDataReadyEvent{j.at("port").get<uint8_t>(), j.at("data").get<uint16_t>()}};
    // Any type without a case above is read as an init event, so a row of another type needs its
    // own case here.
    default: return {h, PlexaInitEvent{j.at("nodes").get<int32_t>()}};
  }
}

Json ledJson(const plexa::NodeState& n, plexa::Led which) {
  // A negative value means the LED's state is not known. It becomes null, which keeps it apart
  // from a LED known to be off.
  int v = n.led(which);
  return v < 0 ? Json(nullptr) : Json(v != 0 ? "on" : "off");
}

Json packetJson(const std::optional<ZIR_Msg>& m) {
  if (!m) return nullptr;
  Json data = Json::array();
  // Both bounds are needed: the length is a byte taken from the packet and may exceed DATA_LENGTH,
  // and it is still written out unchanged as "length".
  for (int i = 0; i < m->length && i < DATA_LENGTH; i++) data.push_back(static_cast<uint8_t>(m->data[i]));
  return {{"addr", m->addr}, {"type", m->type}, {"length", m->length}, {"data", data}};
}

// The state in the table's form, every field written out.
Json stateJson(uint16_t node, const plexa::NodeState& n) {
  // Indexed by the value of the node's power, so the order must be that of the enum.
  static const char* const power[] = {"unknown", "on", "off"};
  return {{"node", node},
          {"green", ledJson(n, plexa::LED_GREEN)},
          {"red", ledJson(n, plexa::LED_RED)},
          {"yellow", ledJson(n, plexa::LED_YELLOW)},
          {"counter", n.counter ? Json(*n.counter) : Json(nullptr)},
          {"power", power[static_cast<int>(n.power)]},
          {"started", n.started ? Json(*n.started) : Json(nullptr)},
          {"radioSent", n.radioSent},
          {"uartSent", n.uartSent},
          {"lastRadio", packetJson(n.lastRadio)},
          {"lastUart", packetJson(n.lastUart)},
          {"lastAdc", n.lastAdc ? Json{{"port", n.lastAdc->port}, {"data", n.lastAdc->data}} : Json(nullptr)},
          {"transmitting", n.transmitting ? Json(*n.transmitting) : Json(nullptr)}};
}

// The table's state with its defaults filled in.
Json expectedJson(const Json& given) {
  // Starting from a fresh NodeState lets a row list only the fields that differ from a node never
  // heard of.
  Json full = stateJson(given.at("node").get<uint16_t>(), plexa::NodeState{});
  for (const auto& [key, value] : given.items()) {
    // Assigning to a key that is absent would add it, so a misspelt field is named here and does
    // not show only as a difference between two long states.
    EXPECT_TRUE(full.contains(key)) << "unknown field " << key;
    full[key] = value;
  }
  return full;
}

TEST(NodeState, MessagesSayWhatTheTableSays) {
  // Indexed by the kind that readMessage returns, so a new kind must be added at the same place as
  // in its enum.
  static const char* const kinds[] = {"none", "led", "counter", "start", "booting", "sending", "sent",
                                      "framing", "received", "crcDropped", "cut"};
  const Json all = table();  // kept: a range over a temporary's member would dangle
  // With no rows the loop would check nothing and the test would pass.
  ASSERT_FALSE(all.at("messages").empty());
  for (const Json& row : all.at("messages")) {
    const std::string text = row.at("text").get<std::string>();
    SCOPED_TRACE(text);
    plexa::MessageMeaning m = plexa::readMessage(text);
    EXPECT_EQ(kinds[m.kind], row.at("kind").get<std::string>());
    // Fields are compared just for the kinds that use them. For the others, a row needs no more
    // than its text and kind.
    if (m.kind == plexa::MessageMeaning::led) {
      EXPECT_EQ(plexa::LED_NAMES[m.which], row.at("led").get<std::string>());
      EXPECT_EQ(m.lit, row.at("lit").get<bool>());
    }
    if (m.kind == plexa::MessageMeaning::counter) { EXPECT_EQ(m.value, row.at("value").get<int64_t>()); }
    // These two kinds share their fields: value holds the byte count and address the address,
    // where a counter message uses value for the count itself.
    if (m.kind == plexa::MessageMeaning::framing || m.kind == plexa::MessageMeaning::received) {
      EXPECT_EQ(m.value, row.at("bytes").get<int64_t>());
      EXPECT_EQ(m.address, row.at("address").get<int64_t>());
    }
  }
}

TEST(NodeState, RunsLeaveTheStatesOfTheTable) {
  const Json all = table();
  ASSERT_FALSE(all.at("runs").empty());
  for (const Json& run : all.at("runs")) {
    SCOPED_TRACE(run.at("name").get<std::string>());
    // New states for each run, so no run depends on the ones before it.
    plexa::NodeStates states;
    for (const Json& e : run.at("events")) {
      // A row with "switched" is a direct call that turns the node on or off. The other rows are
      // events and go through apply. Any value but "on" counts as off.
      if (e.contains("switched")) {
        (void)states.switched(e.at("node").get<uint16_t>(), e.at("switched") == "on", e.at("t").get<int64_t>());
      } else {
        (void)states.apply(eventOf(e));
      }
    }
    const Json& want = run.at("state");
    uint16_t node = want.at("node").get<uint16_t>();
    // Compared as text, so a failure prints both states whole. The library sorts an object's keys,
    // so the order in which the fields were added does not matter.
    EXPECT_EQ(stateJson(node, states[node]).dump(), expectedJson(want).dump());
    if (run.contains("nodeCount")) { EXPECT_EQ(states.nodeCount(), run.at("nodeCount").get<int>()); }
  }
}

TEST(NodeState, EachCallSaysWhatItChanged) {
  using namespace plexa;
  NodeStates s;
  // The first word from node 2 tells three things: its red LED, that it has power, and that there
  // are more nodes than known so far.
  EXPECT_EQ(s.apply(debug(2, 10, "LEDS: Red on.\n")), CHANGED_LEDS | CHANGED_POWER | CHANGED_NODE_COUNT);
  EXPECT_EQ(s.apply(debug(2, 20, "LEDS: Red on.\n")), 0u);  // told again: no change
  EXPECT_EQ(s.apply(debug(2, 20, "LEDS: Green off.\n")), uint32_t{CHANGED_LEDS});  // dark, but now known
  // The counter was unset until now, so learning that it is 0 is a change.
  EXPECT_EQ(s.apply(debug(2, 30, "timer fired, counter: 0\n")), uint32_t{CHANGED_COUNTER});
  EXPECT_EQ(s.apply(debug(2, 40, "LEDS: initialized.\n")), CHANGED_LEDS | CHANGED_STARTED);  // counter still 0
  // A start is reported each time, even at the same time as the last one. The LEDs are already
  // dark, so they are no longer among the changes.
  EXPECT_EQ(s.apply(debug(2, 40, "LEDS: initialized.\n")), uint32_t{CHANGED_STARTED});
  EXPECT_EQ(s.switched(2, false, 50), uint32_t{CHANGED_POWER});  // already dark
  EXPECT_EQ(s.switched(2, false, 60), 0u);
  EXPECT_EQ(s.apply({GuiMsg{AM_ADCDATAREADYEVENT, 1, 70, 4}, ADCDataReadyEvent{1, 5}}),
            CHANGED_ADC | CHANGED_POWER);  // node 1 is below the highest: the count stands
  // The count of 5 comes from the payload. The header's 0xffff is not taken for a node, or the
  // count would be far higher.
  EXPECT_EQ(s.apply({GuiMsg{AM_PLEXAINITEVENT, 0xffff, 0, 4}, PlexaInitEvent{5}}), uint32_t{CHANGED_NODE_COUNT});
  EXPECT_EQ(s.apply({GuiMsg{AM_PLEXAINITEVENT, 0xffff, 0, 4}, PlexaInitEvent{5}}), 0u);
  // The init events at time 0 came later but do not move the latest time back from 70.
  EXPECT_EQ(s.latestTime(), 70);
}

// A start or a turn-off ends a frame on the air; a radio known to be idle, or not known at
// all, changes nothing there.
TEST(NodeState, AStartOrTurnOffEndsOnlyAFrameOnTheAir) {
  using namespace plexa;
  const std::string air = "RADIO: frame of 480 bits goes on the air, 3 nodes in range.\n";
  NodeStates s;
  // Masked, because this first message also changes the LEDs, the power and more, which are not
  // the point here.
  ASSERT_EQ(s.apply(debug(2, 10, "LEDS: initialized.\n")) & CHANGED_TRANSMITTING, 0u);  // not known: stays so
  EXPECT_FALSE(s[2].transmitting.has_value());
  EXPECT_EQ(s.apply(debug(2, 20, air)), uint32_t{CHANGED_TRANSMITTING});
  EXPECT_EQ(s.apply(debug(2, 30, "RADIO: frame sent.\n")), uint32_t{CHANGED_TRANSMITTING});
  EXPECT_EQ(s.apply(debug(2, 40, "LEDS: initialized.\n")), uint32_t{CHANGED_STARTED});  // idle: no change
  EXPECT_EQ(s.switched(2, false, 50), uint32_t{CHANGED_POWER});
  EXPECT_EQ(s[2].transmitting, false);
  // Turning a node on counts as a start. The LEDs, the counter and the radio were already at their
  // starting values, so they are not reported.
  EXPECT_EQ(s.switched(2, true, 60), CHANGED_POWER | CHANGED_STARTED);
  EXPECT_EQ(s[2].transmitting, false);

  EXPECT_EQ(s.apply(debug(2, 70, air)), uint32_t{CHANGED_TRANSMITTING});
  EXPECT_EQ(s.switched(2, false, 80), CHANGED_POWER | CHANGED_TRANSMITTING);
  EXPECT_EQ(s[2].transmitting, false);
  EXPECT_EQ(s.apply(debug(3, 90, air)), CHANGED_POWER | CHANGED_TRANSMITTING | CHANGED_NODE_COUNT);
  // Node 3's LEDs and counter were never told before, so the start makes them known, dark and 0,
  // and it also ends the frame begun at 90.
  EXPECT_EQ(s.apply(debug(3, 100, "LEDS: initialized.\n")),
            CHANGED_LEDS | CHANGED_COUNTER | CHANGED_STARTED | CHANGED_TRANSMITTING);
  EXPECT_EQ(s[3].transmitting, false);
}

TEST(NodeState, OneNamePerEventType) {
  const struct {
    uint16_t type;
    const char* name;
  } names[] = {{AM_DEBUGMSGEVENT, "debug"},       {AM_RADIOMSGSENTEVENT, "radio"}, {AM_UARTMSGSENTEVENT, "uart"},
               {AM_ADCDATAREADYEVENT, "adc"},      {AM_PLEXAINITEVENT, "init"},     {AM_RECORDSBEGINEVENT, "records"},
               {AM_FRAMEEVENT, "frame"},           {AM_RECEPTIONEVENT, "reception"}, {AM_RADIOSTATEEVENT, "radio_state"},
               {AM_ATTRIBUTEEVENT, "attribute"},   {AM_FIGUREEVENT, "figure"}};
  // A new event type without a name in this table stops the build.
  static_assert(std::size(names) == std::size(plexa::EVENT_TYPES));
  for (const auto& n : names) {
    EXPECT_STREQ(plexa::eventTypeName(n.type), n.name);
    EXPECT_EQ(plexa::eventTypeNumber(n.name), n.type);
  }
  // Needs the command numbers to run without a gap from the first to the last named here.
  for (uint16_t command = AM_TURNONMOTECOMMAND; command <= AM_RECORDSCOMMAND; command++) {
    EXPECT_STREQ(plexa::eventTypeName(command), "unknown");
  }
  EXPECT_STREQ(plexa::eventTypeName(18), "unknown");
  EXPECT_EQ(plexa::eventTypeNumber("serial"), -1);
  // "unknown" is the answer for a number without a name and not itself a name, so it does not lead
  // back to a number.
  EXPECT_EQ(plexa::eventTypeNumber("unknown"), -1);
  // There are 4000000 ticks in a second: 5000000 / 4000000 = 1.25.
  EXPECT_DOUBLE_EQ(plexa::secondsOf(5000000), 1.25);
}

plexa::Event record(uint16_t node, int64_t time, plexa::Payload payload) {
  // Braces evaluate from left to right, so typeOf reads the payload before it is moved from.
  // Function arguments would not promise that order.
  return {GuiMsg{plexa::typeOf(payload), node, time, 0}, std::move(payload)};
}

plexa::NodeAttribute number(const char* name, double v) { return {name, ATTRIBUTE_NUMBER, 0, ATTRIBUTE_NO_NODE, 0, v, ""}; }

TEST(NodeState, RecordsTellTheRadioStateAndTheAttributes) {
  using namespace plexa;
  NodeStates s;
  // Listening also settles that the node is not transmitting, which was unknown before, so both
  // are reported. Unlike a debug message, the record does not report a change of power.
  EXPECT_EQ(s.apply(record(2, 10, RadioStateEvent{RADIO_LISTEN})),
            CHANGED_RADIO_STATE | CHANGED_TRANSMITTING | CHANGED_NODE_COUNT);
  EXPECT_EQ(s[2].radio, RADIO_LISTEN);
  EXPECT_EQ(s[2].transmitting, false);
  EXPECT_EQ(s.apply(record(2, 20, RadioStateEvent{RADIO_TRANSMIT})), CHANGED_RADIO_STATE | CHANGED_TRANSMITTING);
  EXPECT_EQ(s[2].transmitting, true);
  EXPECT_EQ(s.apply(record(2, 30, RadioStateEvent{RADIO_RECEIVE})), CHANGED_RADIO_STATE | CHANGED_TRANSMITTING);
  EXPECT_EQ(s.apply(record(2, 40, RadioStateEvent{RADIO_RECEIVE})), 0u);
  EXPECT_EQ(s[2].power, Power::unknown) << "a radio record says nothing of the node's power";
  // Once radio states are granted, the radio's text tells nothing of transmitting; before,
  // and without the grant, it does.
  const std::string air = "RADIO: frame of 480 bits goes on the air, 3 nodes in range.\n";
  EXPECT_EQ(s.apply(record(0xffff, 45, RecordsBeginEvent{RECORD_ATTRIBUTES, 0})), 0u);
  // Masked, because this is the first debug text from node 2 and may tell of its power too.
  EXPECT_EQ(s.apply(debug(2, 45, air)) & CHANGED_TRANSMITTING, uint32_t{CHANGED_TRANSMITTING});
  // Transmitting changes here because the text above had set it to true. Going from receiving to
  // listening alone would not change it.
  EXPECT_EQ(s.apply(record(2, 46, RadioStateEvent{RADIO_LISTEN})), CHANGED_RADIO_STATE | CHANGED_TRANSMITTING);
  EXPECT_EQ(s.apply(record(0xffff, 47, RecordsBeginEvent{RECORD_RADIO_STATES, 0})), 0u);
  EXPECT_EQ(s.apply(debug(2, 48, air)) & CHANGED_TRANSMITTING, 0u);
  EXPECT_EQ(s[2].transmitting, false);

  EXPECT_EQ(s.apply(record(2, 50, number("hops", 2))), CHANGED_ATTRIBUTES);
  // The value names node 4, above any node heard so far, yet the node count does not change: an
  // attribute's value is not a sign of that node.
  EXPECT_EQ(s.apply(record(2, 50, NodeAttribute{"parent", ATTRIBUTE_NODE, 0, 4, 0, 0, ""})), CHANGED_ATTRIBUTES);
  EXPECT_EQ(s.apply(record(2, 60, NodeAttribute{"role", ATTRIBUTE_TEXT, 0, ATTRIBUTE_NO_NODE, 0, 0, "relay"})),
            CHANGED_ATTRIBUTES);
  EXPECT_EQ(s.apply(record(2, 70, number("hops", 3))), CHANGED_ATTRIBUTES);
  // A node turned off keeps its attributes, and another node (a sink) may still set them.
  s.switched(2, false, 80);
  EXPECT_EQ(s.apply(record(2, 90, number("delivered", 5))), CHANGED_ATTRIBUTES);
  const NodeState& n = s[2];
  // Four and not five: the second "hops" replaced the first in place, keeping its position and
  // taking the new value and time.
  ASSERT_EQ(n.attributes.size(), 4u);
  EXPECT_EQ(n.attributes[0].name, "hops") << "in the order first set";
  EXPECT_EQ(n.attribute("hops")->number, 3);
  EXPECT_EQ(n.attribute("hops")->time, 70);
  EXPECT_EQ(n.attribute("parent")->kind, ATTRIBUTE_NODE);
  EXPECT_EQ(n.attribute("parent")->node, 4);
  EXPECT_EQ(n.attribute("role")->text, "relay");
  EXPECT_EQ(n.attribute("delivered")->number, 5);
  // A name never set gives a null pointer, so a caller must check before reading through it.
  EXPECT_EQ(n.attribute("queue"), nullptr);
  EXPECT_TRUE(s[3].attributes.empty());
}

TEST(NodeState, FiguresGatherTheirRunsOfNodes) {
  plexa::Figures f;
  EXPECT_FALSE(f.apply(debug(1, 0, "LEDS: Red on.\n")));
  // The header's node is the first of the run: these values belong to nodes 0 and 1, and the next
  // record's single value to node 4.
  EXPECT_TRUE(f.apply(record(0, 100, plexa::FigureValues{"Radio", "tx_time", FIGURE_TIME, false, {0.5, 1}})));
  EXPECT_TRUE(f.apply(record(4, 100, plexa::FigureValues{"Radio", "tx_time", FIGURE_TIME, false, {2}})));
  EXPECT_TRUE(f.apply(record(0, 100, plexa::FigureValues{"RadioMac", "backoffs", FIGURE_COUNT, false, {3}})));
  EXPECT_TRUE(f.apply(record(0, 200, plexa::FigureValues{"Radio", "tx_time", FIGURE_TIME, false, {0.75}})));
  // A figure is known by its component and name together, so the four records make two figures.
  ASSERT_EQ(f.all().size(), 2u);
  const plexa::FigureState* tx = f.find("Radio", "tx_time");
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->time, 200);
  ASSERT_EQ(tx->values.size(), 5u);
  EXPECT_EQ(tx->values[0], 0.75);
  EXPECT_EQ(tx->values[1], 1) << "a later record of fewer nodes leaves the others";
  // Nodes 2 and 3 lie between the runs and were never told. They hold NaN, which keeps them apart
  // from a real 0 and equals nothing, hence isnan.
  EXPECT_TRUE(std::isnan(tx->values[2]));
  EXPECT_EQ(tx->values[4], 2);
  EXPECT_EQ(f.find("Radio", "bits_sent"), nullptr);
  // A figure of the whole network is one value, whatever node its record names.
  EXPECT_TRUE(f.apply(record(65535, 300, plexa::FigureValues{"Energy", "lifetime_first_node", FIGURE_NETWORK, false, {9}})));
  EXPECT_EQ(f.find("Energy", "lifetime_first_node")->values, std::vector<double>{9});
  // The node states keep them too, as the network's: no node's state changes with them.
  plexa::NodeStates s;
  EXPECT_EQ(s.apply(record(4, 100, plexa::FigureValues{"Radio", "tx_time", FIGURE_TIME, false, {2}})), plexa::CHANGED_FIGURES);
  ASSERT_NE(s.figures().find("Radio", "tx_time"), nullptr);
  EXPECT_EQ(s.figures().find("Radio", "tx_time")->values.size(), 5u);
  // The record starts at node 4 but does not raise the node count, as a radio state record from a
  // new node does.
  EXPECT_EQ(s.nodeCount(), 0);
}

}  // namespace
