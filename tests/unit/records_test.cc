// Typed records over socket pairs: the request that names an event connection, what it
// changes for that connection and for no other, every record's bytes, the attributes' cuts,
// figures at their interval and the wait of a -gui run for the request. No port is bound.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/pc/application.h"
#include "platform/pc/attributes.h"
#include "platform/pc/records.h"
#include "platform/pc/results.h"
#include "tests/support/capture.h"
#include "tests/support/link_test.h"

namespace {

struct Message {
  GuiMsg head{};
  Bytes payload;
};

// The next whole message on `p`, acknowledged; a head of type 0xffff when none came in time.
Message next(const Pair& p) {
  Message m;
  // The type is set before reading, so a header that comes short leaves a value that matches none
  // of the event types the tests compare with.
  m.head.msgType = 0xffff;
  Bytes h = p.recv(GUI_MSG_HEADER_LENGTH);
  if (h.size() != static_cast<size_t>(GUI_MSG_HEADER_LENGTH)) return m;
  m.head = decodeGuiMsg(h.data());
  m.payload = p.recv(m.head.payLoadLen);
  // The acknowledgement follows the whole payload. The sending side waits for it, so a test that
  // leaves a message unread holds up the sending thread and its own join.
  p.ack();
  return m;
}

// Copies the payload instead of casting its pointer, because a byte vector promises no alignment
// for T's fields. T has to be a plain struct laid out as the payload is; the size check reports a
// record that gained or lost bytes.
template <class T>
T as(const Message& m) {
  T r;
  EXPECT_EQ(m.payload.size(), sizeof r);
  std::memcpy(&r, m.payload.data(), sizeof r);
  return r;
}

// Low byte first: 40001 is 0x9c41 and becomes 0x41, 0x9c. Payloads are little-endian, while the
// numbers of the header are big-endian, as EachRecordsBytes shows.
Bytes little16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// The header comes from command(), for mote 0. Eight payload bytes follow: the port in 0 and 1,
// the kinds in 2 and 3, the interval in 4 to 7. An interval of 500 is 0x1f4 and goes out as f4 01
// 00 00.
Bytes request(uint16_t port, uint16_t kinds, uint32_t intervalMs) {
  Bytes b = little16(port);
  Bytes k = little16(kinds);
  b.insert(b.end(), k.begin(), k.end());
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(intervalMs >> (8 * i)));
  return command(AM_RECORDSCOMMAND, 0, 0, b);
}

// Starts a test with no requests, an empty figure registry and four nodes. recordsOffered is set
// by hand because the application linked into this binary offers no records, and a request would
// otherwise go to the event queue as an unknown command.
class Records : public ExternalComm {
 protected:
  void SetUp() override {
    ExternalComm::SetUp();
    recordsOffered = true;
    records_reset();
    results_reset();
    zir_state.num_nodes = 4;
  }
  void TearDown() override {
    results_reset();
    ExternalComm::TearDown();
  }
  // Reads and carries out one command from `p`, as the command thread does; what it printed.
  std::string ask(const Pair& p, const Bytes& bytes) {
    p.send(bytes);
    int result = 1;
    std::string out = capture_stdout([&] { result = readPlexaCommand(p.sim); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(p.recv(1).size(), 1u) << "the request was not acknowledged";
    return out;
  }
};

TEST(RecordsOffer, TheCounterApplicationOffersNone) {
  // This binary is linked with the counter application, whose front ends get only its events.
  EXPECT_FALSE(QUIL_offers_records());
}

TEST_F(Records, TheNamedConnectionGetsItsBeginningThenRecordsAndTheOthersTodaysStream) {
  Pair asking, other, commands;
  // The first argument is the slot, the index into eventRecords; the port is how a request names
  // the connection. The request itself travels on a third pair, which is no event connection.
  file(0, asking, 40001);
  file(2, other, 40002);
  std::string said = ask(commands, request(40001, RECORD_ALL, 500));
  EXPECT_NE(said.find("SIM: Typed records 0xf for the event connection of port 40001.\n"), std::string::npos) << said;
  EXPECT_TRUE(queue_is_empty(&zir_state.queue)) << "a program with records takes the request at once";
  EXPECT_EQ(recordsWanted.load(), RECORD_ALL & ~RECORD_FIGURES) << "figures only in a run that keeps them";

  zir_set_time(4000000);
  // Sending runs on a thread of its own because it waits for the acknowledgements that next()
  // gives on this one.
  std::thread run([] {
    const DebugMsgEvent ev = debugEvent("LEDS: Red on.\n");
    sendPlexaEvent(3, AM_DEBUGMSGEVENT, zir_now(), &ev);
    // attribute() takes no node and records for the current one, so node 3 has to be made current
    // first; the radio state names its node itself.
    zir_set_current_node(3);
    attribute("hops", 2);
    records_radio_state(3, RADIO_RECEIVE);
    sendPlexaEvent(3, AM_DEBUGMSGEVENT, zir_now(), &ev);
  });
  // The request alone sent nothing. The beginning goes out in front of the first event after it,
  // with the time of that moment, and with mote 0xffff because it belongs to no single node.
  Message begin = next(asking);
  EXPECT_EQ(begin.head.msgType, AM_RECORDSBEGINEVENT);
  EXPECT_EQ(begin.head.moteID, 0xffff);
  EXPECT_EQ(begin.head.time, 4000000);
  auto b = as<RecordsBeginEvent>(begin);
  EXPECT_EQ(b.kinds, RECORD_ALL & ~RECORD_FIGURES);
  EXPECT_EQ(b.figureInterval, 500u);
  EXPECT_EQ(next(asking).head.msgType, AM_DEBUGMSGEVENT);
  EXPECT_EQ(next(other).head.msgType, AM_DEBUGMSGEVENT);
  Message attr = next(asking);
  EXPECT_EQ(attr.head.msgType, AM_ATTRIBUTEEVENT);
  EXPECT_EQ(attr.head.moteID, 3);
  Message state = next(asking);
  EXPECT_EQ(state.head.msgType, AM_RADIOSTATEEVENT);
  EXPECT_EQ(as<RadioStateEvent>(state).state, RADIO_RECEIVE);
  EXPECT_EQ(next(asking).head.msgType, AM_DEBUGMSGEVENT) << "the beginning goes out once";
  EXPECT_EQ(next(other).head.msgType, AM_DEBUGMSGEVENT) << "records go to no one else";
  run.join();
  EXPECT_FALSE(asking.readable(0));
  EXPECT_FALSE(other.readable(0));

  // The asking connection gone, nothing is wanted any more: the next record costs a branch.
  close(asking.peer);
  asking.peer = -1;
  asking.sim = -1;  // closed by the sender
  // Two acknowledgements in advance, one for each event below: this thread sends them itself and
  // could not answer in between.
  other.send({1, 1});
  const DebugMsgEvent ev = debugEvent("x\n");
  sendPlexaEvent(0, AM_DEBUGMSGEVENT, 0, &ev);
  sendPlexaEvent(0, AM_DEBUGMSGEVENT, 0, &ev);  // the first found the end of the stream
  // recordsWanted joins the kinds of the connections that asked, so it falls back to 0 when the
  // last of them goes.
  EXPECT_EQ(recordsWanted.load(), 0);
  EXPECT_EQ(eventRecords[0].kinds, 0);
}

TEST_F(Records, RefusedRequestsSayWhyAndChangeNothing) {
  Bytes shortOne = request(40001, RECORD_ALL, 1);
  // Byte 13 is the low byte of the header's big-endian payload length. With the buffer cut to 14 +
  // 4 bytes, length and data agree, so the request is refused for its missing interval and the
  // stream stays in step.
  shortOne[13] = 4;  // a payload of 4 bytes
  shortOne.resize(14 + 4);
  // 0x8000 lies outside RECORD_ALL, which is 0xf, so it asks for nothing. An interval of 0 is
  // refused where figures are asked for; second's request below has 0 with attributes alone and is
  // accepted.
  const struct {
    const char* why;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"no such connection", request(40009, RECORD_ALL, 1000),
       "ERROR: Dropping command type 11 for event port 40009: no event connection has that port.\n"},
      {"a connection that asked already", request(40002, RECORD_FRAMES, 0),
       "ERROR: Dropping command type 11 for event port 40002: records go there already.\n"},
      {"nothing asked", request(40001, 0x8000, 1000),
       "ERROR: Dropping command type 11 for event port 40001: it asks for no kind of record.\n"},
      {"figures every 0 ms", request(40001, RECORD_FIGURES, 0),
       "ERROR: Dropping command type 11 for event port 40001: figures every 0 ms.\n"},
      {"a short payload", shortOne, "ERROR: Dropping command type 11 for mote 0: payload of 4 bytes, 8 needed.\n"},
  };
  Pair first, second, commands;
  file(0, first, 40001);
  file(1, second, 40002);
  ask(commands, request(40002, RECORD_ATTRIBUTES, 0));
  // Acknowledged ahead: the refusals are forwarded while the request is being read.
  first.send(Bytes(std::size(cases), 1));
  // One more than first needs, since second's beginning goes out ahead of the first refusal and is
  // acknowledged too.
  second.send(Bytes(std::size(cases) + 1, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string said = ask(commands, c.bytes);
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    EXPECT_EQ(eventRecords[0].kinds, 0);
    EXPECT_EQ(eventRecords[1].kinds, RECORD_ATTRIBUTES);
    EXPECT_EQ(recordsWanted.load(), RECORD_ATTRIBUTES);
    EXPECT_TRUE(queue_is_empty(&zir_state.queue));
  }
  // The refusals went to both front ends as error messages; second's beginning came first.
  for (const Pair* p : {&first, &second}) {
    for (size_t i = 0; i < std::size(cases); i++) {
      Message m = next(*p);
      if (p == &second && i == 0) {
        EXPECT_EQ(m.head.msgType, AM_RECORDSBEGINEVENT);
        m = next(*p);
      }
      EXPECT_EQ(m.head.msgType, AM_DEBUGMSGEVENT);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.payload.data())), cases[i].message);
    }
  }
}

TEST_F(Records, AProgramWithoutRecordsQueuesTheRequestAsACommandItDoesNotKnow) {
  recordsOffered = false;
  dbg_modes = DBG_SIM;  // the command's own lines; none is forwarded
  Pair p, commands;
  file(0, p, 40001);
  ask(commands, request(40001, RECORD_ALL, 1000));
  EXPECT_EQ(recordsWanted.load(), 0);
  // The request was acknowledged as usual but landed in the queue as one event. No main loop runs
  // here, so the test calls the event's handler itself.
  std::vector<event_t*> events = drainQueue();
  ASSERT_EQ(events.size(), 1u);
  std::string out = capture_stdout([&] { events[0]->handle(events[0], &zir_state); });
  EXPECT_EQ(out, "SIM: Handling incoming command type 11 for mote 0\n"
                 "SIM: Unrecognizable command type received from Vistrel 11\n");
  EXPECT_FALSE(p.readable(0));
}

TEST_F(Records, EachRecordsBytes) {
  Pair p, commands;
  file(1, p, 40001);
  ask(commands, request(40001, RECORD_ALL, 1000));
  zir_set_time(258);
  zir_set_current_node(7);
  ZIR_Msg packet{};
  packet.addr = 0xffff;
  packet.type = 4;
  packet.length = 2;
  packet.data[0] = 9;
  std::thread run([&] {
    records_frame(7, 12, 480, 3, &packet);
    records_reception(8, 12, 7, RECEPTION_CRC);
    records_radio_state(7, RADIO_TRANSMIT);
    attribute("queue", 3);
    attribute("role", "relay");
    attribute_node("parent", 4);
    attribute_node("parent", -1);
  });
  EXPECT_EQ(next(p).head.msgType, AM_RECORDSBEGINEVENT);
  Bytes head(GUI_MSG_HEADER_LENGTH);
  Message frame = next(p);
  encodeGuiMsg(frame.head, head.data());
  // The header is encoded again to compare its bytes: type 13, mote 7, eight bytes of time ending
  // in 1, 2 for 258 (0x0102), and a payload length of 56, high bytes first.
  EXPECT_EQ(head, (Bytes{0, 13, 0, 7, 0, 0, 0, 0, 0, 0, 1, 2, 0, 56}));
  auto f = as<FrameEvent>(frame);
  EXPECT_EQ(f.frame, 12u);
  EXPECT_EQ(f.bits, 480u);
  EXPECT_EQ(f.reached, 3);
  EXPECT_EQ(f.packet.addr, 0xffff);
  EXPECT_EQ(f.packet.data[0], 9);
  EXPECT_EQ(frame.payload[52], 3) << "reached, little-endian at byte 52";

  Message reception = next(p);
  EXPECT_EQ(reception.head.msgType, AM_RECEPTIONEVENT);
  EXPECT_EQ(reception.head.moteID, 8);
  // Frame 12 in four bytes and sender 7 in two, low byte first, then the outcome and a closing
  // zero. The receiver, node 8, is in the header alone.
  EXPECT_EQ(reception.payload, (Bytes{12, 0, 0, 0, 7, 0, RECEPTION_CRC, 0}));
  Message state = next(p);
  EXPECT_EQ(state.head.moteID, 7);
  EXPECT_EQ(state.payload, Bytes{RADIO_TRANSMIT});

  // Fields that a kind does not use have fixed values: number 0, an empty text, ATTRIBUTE_NO_NODE.
  // The last row is the call with node -1, which travels as ATTRIBUTE_NO_NODE.
  const struct {
    uint8_t kind;
    const char* name;
    double number;
    const char* text;
    uint16_t node;
  } attributes[] = {
      {ATTRIBUTE_NUMBER, "queue", 3, "", ATTRIBUTE_NO_NODE},
      {ATTRIBUTE_TEXT, "role", 0, "relay", ATTRIBUTE_NO_NODE},
      {ATTRIBUTE_NODE, "parent", 0, "", 4},
      {ATTRIBUTE_NODE, "parent", 0, "", ATTRIBUTE_NO_NODE},
  };
  for (const auto& want : attributes) {
    SCOPED_TRACE(want.name);
    Message m = next(p);
    EXPECT_EQ(m.head.msgType, AM_ATTRIBUTEEVENT);
    EXPECT_EQ(m.head.moteID, 7);
    EXPECT_EQ(m.head.time, 258);
    auto a = as<AttributeEvent>(m);
    EXPECT_EQ(a.kind, want.kind);
    EXPECT_STREQ(a.name, want.name);
    EXPECT_EQ(a.number, want.number);
    EXPECT_STREQ(a.text, want.text);
    EXPECT_EQ(a.node, want.node);
    EXPECT_EQ(a.cut, 0);
    // Bytes past a name's NUL are zeros, not whatever the stack held.
    EXPECT_EQ(m.payload[23], 0);
  }
  run.join();
}

TEST_F(Records, LongNamesAndTextsAreCutToFitAndCounted) {
  Pair p, commands;
  file(0, p, 40001);
  ask(commands, request(40001, RECORD_ATTRIBUTES, 0));
  zir_set_current_node(2);
  const std::string longName(30, 'n');
  // Counted from 0, the é takes bytes 62 and 63. A cut after 63 bytes would leave half of it, so
  // the text has to stop at 62.
  const std::string longText = std::string(62, 't') + "\xc3\xa9" + "more";  // é would straddle the end
  std::thread run([&] {
    attribute(longName.c_str(), 1);
    attribute("ok", longText.c_str());
    attribute("fine", "short");
  });
  EXPECT_EQ(next(p).head.msgType, AM_RECORDSBEGINEVENT);
  auto a = as<AttributeEvent>(next(p));
  EXPECT_EQ(std::string(a.name), std::string(23, 'n'));
  // cut describes this record alone, while cuts runs on for the node: the three records show 1, 2
  // and again 2, as the short one adds nothing.
  EXPECT_EQ(a.cut, ATTRIBUTE_NAME_CUT);
  EXPECT_EQ(a.cuts, 1u);
  a = as<AttributeEvent>(next(p));
  EXPECT_EQ(std::string(a.text), std::string(62, 't')) << "cut before the character, not inside it";
  EXPECT_EQ(a.cut, ATTRIBUTE_TEXT_CUT);
  EXPECT_EQ(a.cuts, 2u);
  a = as<AttributeEvent>(next(p));
  EXPECT_EQ(a.cut, 0);
  EXPECT_EQ(a.cuts, 2u) << "the node's count so far";
  run.join();
  EXPECT_EQ(records_attribute_cuts(2), 2u);
  EXPECT_EQ(records_attribute_cuts(3), 0u);
}

TEST_F(Records, WithoutAFrontEndThatAskedNothingIsBuiltOrSent) {
  Pair p;
  file(0, p, 40001);
  zir_set_current_node(2);
  attribute("x", 1);
  records_radio_state(2, RADIO_LISTEN);
  records_reception(2, 1, 3, RECEPTION_RECEIVED);
  EXPECT_FALSE(p.readable(50));
  // A name too long is not even looked at: nothing was built.
  attribute(std::string(40, 'n').c_str(), 1);
  // The test before this one shows that building a record with a 30-letter name raises this count,
  // so 0 after a 40-letter name means that no record was built.
  EXPECT_EQ(records_attribute_cuts(2), 0u);
}

// A figure's payload is a fixed head, then head.count doubles from FIGURE_VALUES_OFFSET on. The
// size check ties that count to the bytes that came: four nodes make 32 bytes after the offset.
std::vector<double> valuesOf(const Message& m) {
  FigureEvent head;
  std::memcpy(&head, m.payload.data(), sizeof head);
  EXPECT_EQ(m.payload.size(), size_t(FIGURE_VALUES_OFFSET + 8 * head.count));
  std::vector<double> v(head.count);
  std::memcpy(v.data(), m.payload.data() + FIGURE_VALUES_OFFSET, 8 * v.size());
  return v;
}

TEST_F(Records, FiguresOfEveryKindAtTheIntervalAsked) {
  results_record(true);
  results_count_t sent = results_declare_count("RadioCount", "sent");
  results_count_t air = results_declare_time("Radio", "tx_time");
  results_sample_t hops = results_declare_sample("Sense", "hops");
  results_vector_t queue = results_declare_vector("Collect", "queue_length_with_a_name_too_long");
  static results_value_t energy;
  energy = results_declare_value("Energy", "energy_total", "mJ");
  results_network_t lifetime = results_declare_network("Energy", "lifetime_first_node", "s");
  results_set(lifetime, 12.5);
  // A value that follows from state is set for a reader while the run goes on, just before.
  results_while_running([] { results_set_for(energy, 2, static_cast<double>(zir_now())); });
  results_count_for(sent, 1, 5);
  results_count_for(air, 2, 2000000);
  results_sample_for(hops, 0, 2);
  results_sample_for(hops, 0, 4);
  results_vector_for(queue, 3, 7);
  // With no limit in the way, recordsStop shows just the time at which the next figures are due.
  setRecordsLimit(UINT64_MAX);
  Pair p, late, commands;
  file(0, p, 40001);
  ask(commands, request(40001, RECORD_FIGURES, 250));
  EXPECT_EQ(recordsStop.load(), 0u) << "the first figures go out with the beginning";
  zir_set_time(100);
  std::thread run([] { sendDueFigureRecords(); });
  EXPECT_EQ(next(p).head.msgType, AM_RECORDSBEGINEVENT);
  // Nodes without updates have 0 in counts and times, NaN in samples, vectors and values. The
  // 2,000,000 ticks of tx_time are 0.5 s at 4,000,000 ticks a second, the samples 2 and 4 give
  // their mean 3, and energy_total is 100 because the function run just before reading sets it to
  // the current time.
  const struct {
    const char* module;
    const char* name;
    uint8_t kind, cut;
    std::vector<double> values;
  } want[] = {
      {"RadioCount", "sent", FIGURE_COUNT, 0, {0, 5, 0, 0}},
      {"Radio", "tx_time", FIGURE_TIME, 0, {0, 0, 0.5, 0}},
      {"Sense", "hops", FIGURE_SAMPLE, 0, {3, NAN, NAN, NAN}},
      {"Collect", "queue_length_with_a_name_too_long", FIGURE_VECTOR, 1, {NAN, NAN, NAN, 7}},
      {"Energy", "energy_total", FIGURE_VALUE, 0, {NAN, NAN, 100, NAN}},
      {"Energy", "lifetime_first_node", FIGURE_NETWORK, 0, {12.5}},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    Message m = next(p);
    EXPECT_EQ(m.head.msgType, AM_FIGUREEVENT);
    EXPECT_EQ(m.head.moteID, w.kind == FIGURE_NETWORK ? 0xffff : 0);
    EXPECT_EQ(m.head.time, 100);
    FigureEvent head;
    std::memcpy(&head, m.payload.data(), sizeof head);
    EXPECT_STREQ(head.module, w.module);
    EXPECT_EQ(std::string(head.name, strnlen(head.name, sizeof head.name)), std::string(w.name).substr(0, 31));
    EXPECT_EQ(head.kind, w.kind);
    EXPECT_EQ(head.cut, w.cut);
    std::vector<double> v = valuesOf(m);
    ASSERT_EQ(v.size(), w.values.size());
    for (size_t i = 0; i < v.size(); i++) {
      if (std::isnan(w.values[i])) {
        EXPECT_TRUE(std::isnan(v[i])) << i;
      } else {
        EXPECT_EQ(v[i], w.values[i]) << i;
      }
    }
  }
  run.join();
  EXPECT_FALSE(p.readable(0));
  EXPECT_EQ(recordsStop.load(), 250u * 4000) << "the next ones at the next multiple of a quarter second";

  // A second front end asking later is due at once; the first is not yet.
  file(1, late, 40002);
  ask(commands, request(40002, RECORD_FIGURES, 1000));
  zir_set_time(200);
  std::thread again([] { sendDueFigureRecords(); });
  EXPECT_EQ(next(late).head.msgType, AM_RECORDSBEGINEVENT);
  for (size_t i = 0; i < std::size(want); i++) EXPECT_EQ(next(late).head.msgType, AM_FIGUREEVENT);
  again.join();
  EXPECT_FALSE(p.readable(0));
  // The stop is the earliest due time among the connections: the first front end's 1,000,000, not
  // the 4,000,000 of the one that asked for a full second.
  EXPECT_EQ(recordsStop.load(), 250u * 4000);
  // Late, the next multiple of the interval after now, not an interval after the last time.
  zir_set_time(3 * 4000000 + 7);
  std::thread late2([] { sendDueFigureRecords(); });
  // Both are due now. The reads follow the order of sending, the whole set for slot 0 and then the
  // set for slot 1; the sender would otherwise wait for an acknowledgement.
  for (size_t i = 0; i < std::size(want); i++) EXPECT_EQ(next(p).head.msgType, AM_FIGUREEVENT);
  for (size_t i = 0; i < std::size(want); i++) EXPECT_EQ(next(late).head.msgType, AM_FIGUREEVENT);
  late2.join();
  // Now is 12,000,007. The next multiple of 1,000,000 is 13,000,000 and that of 4,000,000 is
  // 16,000,000; the times missed meanwhile are skipped, not made up for.
  EXPECT_EQ(eventRecords[0].figuresDue, 3 * 4000000 + 250 * 4000);
  EXPECT_EQ(eventRecords[1].figuresDue, 4 * 4000000);
}

TEST_F(Records, ManyNodesTakeSeveralRecordsAFigure) {
  results_record(true);
  results_count_t c = results_declare_count("M", "c");
  zir_state.num_nodes = std::min(ZIRNODES, FIGURE_VALUES_MAX + 5);
  // Only the last node counts something, so a 9 at the very end of the last record shows that no
  // node was lost or shifted between records.
  results_count_for(c, zir_state.num_nodes - 1, 9);
  Pair p, commands;
  file(0, p, 40001);
  ask(commands, request(40001, RECORD_FIGURES, 1000));
  std::thread run([] { sendDueFigureRecords(); });
  EXPECT_EQ(next(p).head.msgType, AM_RECORDSBEGINEVENT);
  int first = 0;
  while (first < zir_state.num_nodes) {
    Message m = next(p);
    ASSERT_EQ(m.head.msgType, AM_FIGUREEVENT);
    // The header's mote is the node of the record's first value, which lets a reader place the
    // values: a second record starts at node FIGURE_VALUES_MAX.
    EXPECT_EQ(m.head.moteID, first);
    std::vector<double> v = valuesOf(m);
    EXPECT_EQ(int(v.size()), std::min(FIGURE_VALUES_MAX, zir_state.num_nodes - first));
    first += int(v.size());
    if (first == zir_state.num_nodes) {
      EXPECT_EQ(v.back(), 9);
    }
  }
  run.join();
}

TEST_F(Records, TheRunLoopStopsAtTheLimitOrAtTheNextFigures) {
  results_record(true);
  (void)results_declare_count("M", "c");
  setRecordsLimit(8000000);
  EXPECT_EQ(recordsStop.load(), 8000000u);
  Pair p, commands;
  file(0, p, 40001);
  ask(commands, request(40001, RECORD_FIGURES, 1));
  EXPECT_EQ(recordsStop.load(), 0u);
  // 1 ms is 4000 ticks, and the next multiple of 4000 after 7,999,000 is 8,000,000, which is the
  // limit itself.
  zir_set_time(7999000);
  std::thread run([] { sendDueFigureRecords(); });
  next(p);
  next(p);
  run.join();
  EXPECT_EQ(recordsStop.load(), 8000000u) << "the limit comes before the next figures";
  EXPECT_EQ(eventRecords[0].figuresDue, 8000000);
}

// The waits are the main thread's, the thread that owns the queue: the test's own here.
TEST_F(Records, AGuiRunWaitsForTheRequestOfTheFrontEndItWaitedFor) {
  GUI_enabled = 1;
  Pair p, commands;
  // The roles are turned round here: this thread sends and waits, while the other one plays the
  // front end that connects, asks and acknowledges.
  std::thread frontEnd([&] {
    usleep(50000);
    file(0, p, 40001);
    // Connected, not asked yet: the run waits rather than send what the request is about.
    EXPECT_FALSE(p.readable(300));
    ask(commands, request(40001, RECORD_RADIO_STATES, 0));
    EXPECT_EQ(next(p).head.msgType, AM_RECORDSBEGINEVENT);
    EXPECT_EQ(next(p).head.msgType, AM_DEBUGMSGEVENT);
  });
  const DebugMsgEvent ev = debugEvent("first\n");
  sendPlexaEvent(0, AM_DEBUGMSGEVENT, 0, &ev);
  frontEnd.join();
  EXPECT_EQ(eventRecords[0].kinds, RECORD_RADIO_STATES);
}

TEST_F(Records, AGuiRunWaitsOnlyAWhileForAFrontEndThatNeverAsks) {
  GUI_enabled = 1;
  Pair p;
  // This front end connects and sends no request. Its events still arrive, so the wait for a
  // request has an end, and no beginning precedes them.
  std::thread frontEnd([&] {
    usleep(50000);
    file(0, p, 40001);
    // What a front end of today's protocol gets: its events, a moment late, nothing else.
    EXPECT_EQ(next(p).head.msgType, AM_DEBUGMSGEVENT);
    EXPECT_EQ(next(p).head.msgType, AM_DEBUGMSGEVENT);
  });
  const DebugMsgEvent ev = debugEvent("first\n");
  sendPlexaEvent(0, AM_DEBUGMSGEVENT, 0, &ev);
  sendPlexaEvent(0, AM_DEBUGMSGEVENT, 0, &ev);  // no second wait for the same front end
  frontEnd.join();
  EXPECT_FALSE(p.readable(0));
}

}  // namespace
