// The client library against the real simulator (PLEXA_BIN), in a network namespace of
// its own: a whole run received as the console shows it, a held acknowledgement, the radio
// counter's packets (PLEXA_RADIOCOUNT) as radio-sent events, and its radio traffic read from
// frame and reception records as it was read from the frame layer's text.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/plexa/client.h"
#include "client/plexa/radio_traffic.h"
#include "tests/support/plexa_process.h"

namespace {

using namespace std::chrono_literals;

plexa::ConnectOptions options() {
  plexa::ConnectOptions o;
  o.wait = 10000ms;
  return o;
}

TEST(ClientE2E, AWholeRunArrivesAsTheConsoleShowsIt) {
  Plexa sim({"-gui", "-b=1", "-t=4", "2"}, "usr1,led,boot");
  auto events = plexa::EventConnection::connect(options());
  ASSERT_TRUE(events) << events.error().text;
  auto init = events->receive(10000ms);
  ASSERT_TRUE(init) << init.error().text;
  EXPECT_EQ(init->header.moteID, 0xffff);
  EXPECT_EQ(init->header.time, 0);
  EXPECT_EQ(std::get<PlexaInitEvent>(init->payload).numMotes, 2);

  std::string expected;  // the console lines the events stand for, node prefix and all
  int64_t last = 0;
  int counters = 0;
  for (;;) {
    auto ev = events->receive(10000ms);
    if (!ev) {
      EXPECT_EQ(ev.error().code, plexa::Errc::closed) << ev.error().text;
      break;
    }
    const auto& text = std::get<plexa::DebugText>(ev->payload).text;
    EXPECT_GE(ev->header.time, last);
    last = ev->header.time;
    EXPECT_LT(ev->header.moteID, 2);
    expected += std::to_string(ev->header.moteID) + ": " + text;
    counters += text.rfind("timer fired, counter: ", 0) == 0;
  }
  EXPECT_EQ(sim.wait(), 0);
  std::istringstream lines(sim.out());
  std::string seen, line;
  while (std::getline(lines, line)) {
    if (line.rfind("SIM: ", 0) != 0 && line.rfind("Simulation of ", 0) != 0) seen += line + "\n";
  }
  EXPECT_EQ(expected, seen);
  EXPECT_GE(counters, 4);  // both nodes boot within 1 s and count about once a second
}

TEST(ClientE2E, AHeldAcknowledgementPausesTheRunWhileCommandsGoThrough) {
  Plexa sim({"-gui", "-b=1", "1"}, "usr1,sim");
  auto events = plexa::EventConnection::connect(options(), plexa::Ack::held);
  ASSERT_TRUE(events) << events.error().text;
  auto commands = plexa::CommandConnection::connect(options());
  ASSERT_TRUE(commands) << commands.error().text;
  auto init = events->receive(10000ms);
  ASSERT_TRUE(init) << init.error().text;
  ASSERT_TRUE(events->holding());

  // The command thread answers while the main thread waits for us.
  ASSERT_TRUE(commands->send(*plexa::setLink(0, 0, 0.25), 5000ms));
  std::this_thread::sleep_for(500ms);  // far more than the run needs to reach its first count
  std::string held = sim.out();
  EXPECT_NE(held.find("RFM: KVX: Setting loss prob 0->0 to 0.250\n"), std::string::npos) << held;
  EXPECT_EQ(held.find("timer fired"), std::string::npos) << held;

  ASSERT_TRUE(events->acknowledge());
  auto next = events->receive(10000ms);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(std::get<plexa::DebugText>(next->payload).text, "timer fired, counter: 1\n");
  EXPECT_TRUE(events->acknowledge());
}

// Every packet a node sends whole is one AM_RADIOMSGSENTEVENT from that node, after the
// line that says it was sent, carrying the packet as it went on the air.
TEST(ClientE2E, RadioCounterPacketsArriveAsRadioSentEvents) {
  ASSERT_NE(std::getenv("PLEXA_RADIOCOUNT"), nullptr);
  Plexa sim({"-gui", "-b=1", "-t=6", "3"}, "usr1", "PLEXA_RADIOCOUNT");
  auto events = plexa::EventConnection::connect(options());
  ASSERT_TRUE(events) << events.error().text;
  std::vector<int> sent[3];  // counters each node said it sent, not yet seen as an event
  int packets = 0;
  for (;;) {
    auto ev = events->receive(10000ms);
    if (!ev) {
      EXPECT_EQ(ev.error().code, plexa::Errc::closed) << ev.error().text;
      break;
    }
    const uint16_t node = ev->header.moteID;
    if (const auto* text = std::get_if<plexa::DebugText>(&ev->payload)) {
      int counter;
      if (std::sscanf(text->text.c_str(), "sent counter: %d", &counter) == 1) sent[node].push_back(counter);
      continue;
    }
    if (ev->header.msgType != AM_RADIOMSGSENTEVENT) continue;
    ASSERT_LT(node, 3);
    EXPECT_EQ(ev->header.payLoadLen, 44);
    const ZIR_Msg& m = std::get<RadioMsgSentEvent>(ev->payload).message;
    ASSERT_FALSE(sent[node].empty()) << "a packet from node " << node << " that it never said it sent";
    const int counter = sent[node].front();
    sent[node].erase(sent[node].begin());
    EXPECT_EQ(m.addr, ZIR_BCAST_ADDR);
    EXPECT_EQ(m.type, 4);
    EXPECT_EQ(m.group, 51);
    EXPECT_EQ(m.length, 4);
    const auto* d = reinterpret_cast<const uint8_t*>(m.data);
    EXPECT_EQ(d[0] | (d[1] << 8), counter & 0xFFFF);
    EXPECT_EQ(d[2] | (d[3] << 8), node);
    packets++;
  }
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_GE(packets, 12);  // three nodes boot within 1 s and send about once a second
  for (const auto& left : sent) EXPECT_LE(left.size(), 1u);  // at most one still on the air at the end
}

// One run with frame and reception records asked for and the frame layer's text on: the
// packets the library reads from the records are those it reads from the text and the
// radio-sent events of the same run, whom each reached and why each missed it included.
TEST(ClientE2E, RadioTrafficFromRecordsIsWhatTheTextTold) {
  ASSERT_NE(std::getenv("PLEXA_RADIOCOUNT"), nullptr);
  // Four nodes that all hear each other, over links that flip no bit but between 0 and 2,
  // where one in a hundred is flipped: frames there fail their checksum or are never found.
  plexa::Links links;
  std::string file;
  for (uint16_t a = 0; a < 4; a++) {
    for (uint16_t b = 0; b < 4; b++) {
      if (a == b) continue;
      links[{a, b}] = a + b == 2 && a != 1 ? 0.01 : 0.0;
      file += std::to_string(a) + ":" + std::to_string(b) + " " + std::to_string(links[{a, b}]) + "\n";
    }
  }
  char path[] = "/tmp/plexa_mesh4_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  Plexa sim({"-gui", std::string("-rf=") + path, "-b=1", "-t=20", "4"}, "packet,crc", "PLEXA_RADIOCOUNT");
  auto events = plexa::EventConnection::connect(options());
  ASSERT_TRUE(events) << events.error().text;
  auto commands = plexa::CommandConnection::connect(options());
  ASSERT_TRUE(commands) << commands.error().text;
  auto asked = plexa::askForRecords(*commands, *events, RECORD_FRAMES | RECORD_RECEPTIONS, 0, 20000ms);
  ASSERT_TRUE(asked) << asked.error().text;
  plexa::RadioTraffic fromText, fromRecords;
  fromText.setLinks(links);
  std::vector<plexa::Packet> text, records;
  for (;;) {
    auto ev = events->receive(10000ms);
    if (!ev) {
      EXPECT_EQ(ev.error().code, plexa::Errc::closed) << ev.error().text;
      break;
    }
    if (auto p = fromRecords.apply(*ev)) records.push_back(std::move(*p));
    if (ev->header.msgType >= AM_RECORDSBEGINEVENT) continue;  // what a front end that did not ask gets
    if (auto p = fromText.apply(*ev)) text.push_back(std::move(*p));
  }
  EXPECT_EQ(sim.wait(), 0);
  unlink(path);
  EXPECT_TRUE(fromRecords.records());
  EXPECT_FALSE(fromText.records());
  // Packets come in the order their last reception (records) or their sent event (text) is
  // told; by sender and time they are one list. The last frame may still be on the air.
  auto key = [](const plexa::Packet& p) { return std::pair(p.time, p.from); };
  auto byTime = [&](const plexa::Packet& a, const plexa::Packet& b) { return key(a) < key(b); };
  std::sort(text.begin(), text.end(), byTime);
  std::sort(records.begin(), records.end(), byTime);
  ASSERT_GE(text.size(), 20u);
  ASSERT_LE(records.size() - text.size(), 5u);
  records.resize(text.size());
  size_t missed = 0;
  for (size_t i = 0; i < text.size(); i++) {
    SCOPED_TRACE(i);
    const plexa::Packet& t = text[i];
    const plexa::Packet& r = records[i];
    EXPECT_TRUE(t.known);
    EXPECT_TRUE(r.known);
    EXPECT_EQ(key(r), key(t));
    EXPECT_EQ(std::memcmp(&r.message, &t.message, sizeof t.message), 0);
    EXPECT_EQ(r.received, t.received);
    EXPECT_EQ(r.missed, t.missed);
    missed += t.missed.size();
  }
  EXPECT_GT(missed, 0u) << "the lossy link lost nothing";
}

}  // namespace
