// The client library against the real simulator (PLEXA_BIN), in a network namespace of
// its own: a whole run received as the console shows it, and a held acknowledgement.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/plexa/client.h"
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

}  // namespace
