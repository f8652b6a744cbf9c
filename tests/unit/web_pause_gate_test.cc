// Pausing by holding acknowledgements: what each step lets through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "web/pause_gate.h"

namespace {

using namespace std::chrono_literals;
constexpr int64_t SECOND = 4'000'000;

// The event thread's question for one event, without waiting.
bool passes(web::PauseGate& g, int64_t time) { return g.wait_to_ack(time, 0ms); }

TEST(PauseGate, RunningLetsEverythingGo) {
  web::PauseGate g;
  EXPECT_TRUE(passes(g, 0));
  EXPECT_TRUE(passes(g, 5 * SECOND));
  g.step_message();  // no effect on a run that is not paused
  g.pause();
  EXPECT_FALSE(passes(g, 6 * SECOND));
}

TEST(PauseGate, StepMessageLetsTheHeldEventGoAndHoldsTheNext) {
  web::PauseGate g;
  g.pause();
  EXPECT_FALSE(passes(g, 100));
  EXPECT_FALSE(passes(g, 100));  // asked again, still held
  g.step_message();
  EXPECT_TRUE(passes(g, 100));
  EXPECT_FALSE(passes(g, 200));
  g.step_message();
  g.step_message();
  EXPECT_TRUE(passes(g, 200));
  EXPECT_TRUE(passes(g, 300));
  EXPECT_FALSE(passes(g, 400));
  g.resume();
  EXPECT_TRUE(passes(g, 400));
  // A new pause forgets steps that were not used.
  g.pause();
  g.step_message();
  g.resume();
  g.pause();
  EXPECT_FALSE(passes(g, 500));
}

TEST(PauseGate, StepSecondLetsGoUntilASecondAfterTheHeldEvent) {
  web::PauseGate g;
  g.pause();
  EXPECT_FALSE(passes(g, 10));
  g.step_second();
  EXPECT_TRUE(passes(g, 10));
  EXPECT_TRUE(passes(g, 10 + SECOND / 2));
  EXPECT_TRUE(passes(g, 10 + SECOND - 1));
  EXPECT_FALSE(passes(g, 10 + SECOND));
  EXPECT_FALSE(passes(g, 10 + SECOND));
  g.step_second();
  EXPECT_TRUE(passes(g, 10 + SECOND));
  EXPECT_FALSE(passes(g, 10 + 2 * SECOND + 5));
}

TEST(PauseGate, StepSecondBeforeAnyEventCountsFromTheNextOne) {
  web::PauseGate g;
  g.pause();
  g.step_second();
  EXPECT_TRUE(passes(g, 7 * SECOND));
  EXPECT_TRUE(passes(g, 8 * SECOND - 1));
  EXPECT_FALSE(passes(g, 8 * SECOND));
}

TEST(PauseGate, ResumeAndStopWakeAWaitingEventThread) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "open_for_good" : "resume");
    web::PauseGate g;
    g.pause();
    std::atomic<bool> done{false};
    std::thread events([&] {
      EXPECT_TRUE(g.wait_to_ack(1, 20s));
      done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    auto asked = std::chrono::steady_clock::now();
    if (stop) {
      g.open_for_good();
    } else {
      g.resume();
    }
    events.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    if (stop) {
      EXPECT_TRUE(passes(g, 2));  // open for good, though still paused
    }
  }
}

// At 10 times real time a simulated second takes 100 ms of wall time, counted from the
// first event after the last resume or change of speed: a pause is not made up for.
TEST(PauseGate, PaceHoldsEachEventUntilItsTimeCountedFromTheLastResume) {
  web::PauseGate g;
  EXPECT_FALSE(g.due(SECOND).has_value());  // as fast as possible: nothing is paced
  g.set_speed(10);
  EXPECT_FALSE(g.due(SECOND).has_value());  // no starting point yet
  EXPECT_TRUE(passes(g, 5 * SECOND));       // the first event goes at once and is that point
  auto step = *g.due(6 * SECOND) - *g.due(5 * SECOND);
  EXPECT_NEAR(std::chrono::duration<double>(step).count(), 0.1, 1e-6);
  EXPECT_FALSE(passes(g, 6 * SECOND));
  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(g.wait_to_ack(6 * SECOND, 5s));
  auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, 60ms);
  EXPECT_LT(waited, 1s);

  // Paused for longer than the run's lead: after the resume the next event still waits
  // for its own time, instead of going at once to catch up.
  g.pause();
  EXPECT_FALSE(passes(g, 7 * SECOND));
  std::this_thread::sleep_for(300ms);
  g.resume();
  EXPECT_TRUE(passes(g, 7 * SECOND));
  EXPECT_FALSE(passes(g, 8 * SECOND));
  EXPECT_NEAR(std::chrono::duration<double>(*g.due(8 * SECOND) - *g.due(7 * SECOND)).count(), 0.1, 1e-6);

  // A simulator slower than the pace is not raced either: a late event starts the count anew.
  g.set_speed(10000);
  EXPECT_TRUE(passes(g, 8 * SECOND));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(passes(g, 9 * SECOND));   // 100 us late at this pace, by 200 ms
  EXPECT_FALSE(passes(g, 109 * SECOND));  // 10 ms after it, not 190 ms before
  g.set_speed(0);
  EXPECT_TRUE(passes(g, 100 * SECOND));
  g.set_speed(1);
  g.restart_pace();
  EXPECT_TRUE(passes(g, 0));  // a new run's first event
  EXPECT_FALSE(passes(g, SECOND));
}

}  // namespace
