// The bridge's picture of a run, read from the nodes' messages and its own commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "web/run_state.h"

namespace {

using web::Power;
constexpr int64_t SECOND = 4'000'000;

std::map<uint16_t, web::NodeView> changed(web::RunState& s, web::Batch* batch = nullptr) {
  web::Batch b = s.take_batch();
  std::map<uint16_t, web::NodeView> m(b.changed.begin(), b.changed.end());
  if (batch) *batch = std::move(b);
  return m;
}

TEST(RunState, FollowsLedsAndCounterFromTheMessages) {
  web::RunState s;
  s.begin_run();
  const struct {
    const char* text;
    uint8_t leds;
    int32_t counter;
  } steps[] = {
      {"timer fired, counter: 5\n", 0, 5}, {"LEDS: Green on.\n", 1, 5},  {"LEDS: Red off.\n", 1, 5},
      {"LEDS: Yellow on.\n", 5, 5},        {"timer fired, counter: 6\n", 5, 6}, {"LEDS: Green off.\n", 4, 6},
      {"LEDS: Red on.\n", 6, 6},           {"LEDS: initialized.\n", 0, 6},  {"timer fired, counter: x\n", 0, 6},
  };
  int64_t t = SECOND;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    s.on_message(t++, 3, step.text);
    auto m = changed(s);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[3].leds, step.leds);
    EXPECT_EQ(m[3].counter, step.counter);
    EXPECT_EQ(m[3].power, Power::on);
  }
}

TEST(RunState, BatchCarriesTheLogInOrderAndEachChangedNodeOnce) {
  web::RunState s;
  s.begin_run();
  s.on_message(10, 1, "LEDS: Red on.\n");
  s.on_message(11, 2, "LEDS: Red on.\n");
  s.on_message(12, 1, "LEDS: Red off.\n");
  s.on_message(13, 65535, "a message of no node\n");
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
  s.set_node_count(25);
  EXPECT_EQ(s.take_batch().node_count, 25);
}

// A network thread that stops taking batches must not let the log grow without end: what
// does not fit is counted, and nodes still move.
TEST(RunState, ThePendingLogIsBoundedAndCountsWhatItLeavesOut) {
  const std::string text = "timer fired, counter: 1";
  const size_t line = sizeof(web::LogLine) + text.size();
  web::RunState s(100 * line);
  s.begin_run();
  for (int i = 0; i < 250; i++) s.on_message(i, 4, i == 249 ? "LEDS: Red on." : text);
  web::Batch b;
  auto m = changed(s, &b);
  ASSERT_EQ(b.log.size(), 100u);
  EXPECT_EQ(b.log.back().time, 99);  // the first ones are kept, in order
  EXPECT_EQ(b.dropped, 150u);
  EXPECT_EQ(b.messages, 250u);
  EXPECT_EQ(m[4].leds, 2);
  // The next batch has room again, and nothing more to report.
  s.on_message(300, 4, text);
  changed(s, &b);
  EXPECT_EQ(b.log.size(), 1u);
  EXPECT_EQ(b.dropped, 0u);
}

TEST(RunState, ATurnedOffNodeStaysOffUntilItPrintsASecondLater) {
  web::RunState s;
  s.begin_run();
  s.on_message(10 * SECOND, 4, "timer fired, counter: 9\n");
  s.node_switched(4, false);
  EXPECT_EQ(changed(s)[4].power, Power::off);
  // What the node's last event began still arrives after the command.
  s.on_message(10 * SECOND, 4, "LEDS: Green on.\n");
  EXPECT_EQ(changed(s)[4].power, Power::off);
  s.on_message(11 * SECOND, 4, "timer fired, counter: 10\n");
  EXPECT_EQ(changed(s)[4].power, Power::on);
  // Turned on by this bridge: the simulator starts the node afresh.
  s.node_switched(4, false);
  s.node_switched(4, true);
  auto m = changed(s);
  EXPECT_EQ(m[4].power, Power::on);
  EXPECT_EQ(m[4].counter, 0);
  EXPECT_EQ(m[4].leds, 0);
}

TEST(RunState, ANewRunStartsAfreshAndKeepsThePause) {
  web::RunState s;
  s.begin_run();
  s.on_message(1, 7, "LEDS: Red on.\n");
  s.set_paused(true);
  EXPECT_EQ(s.take_batch().status, web::RunStatus::paused);
  s.end_run();
  EXPECT_EQ(s.take_batch().status, web::RunStatus::ended);
  s.begin_run();
  web::Batch b = s.take_batch();
  EXPECT_EQ(b.run, 2u);
  EXPECT_EQ(b.status, web::RunStatus::paused);
  EXPECT_EQ(b.messages, 0u);
  EXPECT_TRUE(s.snapshot().empty());
  s.set_paused(false);
  EXPECT_EQ(s.take_batch().status, web::RunStatus::running);
}

TEST(RunState, ANewRunWaitsUntilThePagesHaveTheLastOnesEnd) {
  web::RunState s;
  s.begin_run();
  s.on_message(1, 7, "LEDS: Red on.\n");
  s.end_run();
  std::atomic<bool> begun{false};
  std::thread next([&] {
    s.begin_run();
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

}  // namespace
