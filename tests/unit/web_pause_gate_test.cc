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

}  // namespace
