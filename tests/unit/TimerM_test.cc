// The timer service, driven through the real clock, event queue and task queue.
#include <gtest/gtest.h>

#include <string>

#include "apps/countled/CountLed.h"
#include "platform/pc/hpl.h"
#include "platform/pc/quil_state.h"
#include "system/TimerM.h"
#include "tests/support/capture.h"
#include "tests/support/node_test.h"
#include "types/dbg.h"

namespace {

constexpr int64_t COUNT = 3906;  // ticks per clock count at DEFAULT_SCALE
constexpr int64_t T0 = 1000;     // when the node's timer service starts

class TimerM : public testing::Test {
 protected:
  // Node 0 is on and its timer service initialised at T0; timer 0 reaches the counter
  // application, whose counter shows how often it fired.
  void SetUp() override {
    node_test_reset(2);
    zir_state.moteOn[0] = true;
    zir_set_time(T0);
    EXPECT_EQ(TimerM$StdControl$init(), SUCCESS);
  }
  void TearDown() override { node_test_reset(2); }

  static TimerM$timer_s& timer() { return TimerM$mTimerList[0][0]; }
  static int fired() { return CountLedM$s_counter[0]; }
  static int64_t next_tick() { return clockEvents[0] == nullptr ? -1 : clockEvents[0]->time; }
  static void run_to_count(int64_t count) { node_test_run_until(T0 + count * COUNT); }
};

TEST_F(TimerM, InitProgramsTheClockAt230CountsOfScale3) {
  EXPECT_EQ(TimerM$mState[0], 0u);
  EXPECT_EQ(TimerM$mScale[0], DEFAULT_SCALE);
  EXPECT_EQ(TimerM$mInterval[0], 230);
  EXPECT_EQ(TimerM$queue_head[0], -1);
  EXPECT_EQ(TimerM$queue_tail[0], -1);
  EXPECT_EQ(TimerM$queue_size[0], 0);
  EXPECT_EQ(HPLClock$mscale[0], 3);
  EXPECT_EQ(next_tick(), T0 + 898380);
}

// The counter application's timer: each row is one clock interrupt, at its count from T0.
TEST_F(TimerM, RepeatingTimerFollowsTheTimeline) {
  dbg_modes = DBG_HARD;
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(TimerM$Timer$start(0, TIMER_REPEAT, 1000), SUCCESS); }),
            "0: inp(18)\n");
  dbg_modes = 0;
  EXPECT_EQ(timer().ticksLeft, 1255);
  EXPECT_EQ(TimerM$mInterval[0], 230);  // starting never reprograms on this platform
  const struct { int64_t count; int ticksLeft; int interval; int fired; } rows[] = {
      {230, 1024, 230, 0},  {460, 793, 230, 0},  {690, 562, 230, 0},  {920, 331, 230, 0},
      {1150, 100, 100, 0},  {1250, 999, 230, 1}, {1480, 768, 230, 1}, {1710, 537, 230, 1},
      {1940, 306, 230, 1},  {2170, 75, 75, 1},   {2245, 999, 230, 2}, {2475, 768, 230, 2},
      {2705, 537, 230, 2},  {2935, 306, 230, 2}, {3165, 75, 75, 2},   {3240, 999, 230, 3},
  };
  int previous_left = 1255, previous_fired = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.count);
    run_to_count(r.count - 1);  // nothing happens a tick early
    EXPECT_EQ(timer().ticksLeft, previous_left);
    EXPECT_EQ(fired(), previous_fired);
    run_to_count(r.count);
    EXPECT_EQ(timer().ticksLeft, r.ticksLeft);
    EXPECT_EQ(TimerM$mInterval[0], r.interval);
    EXPECT_EQ(fired(), r.fired);
    EXPECT_EQ(next_tick(), T0 + (r.count + r.interval) * COUNT);
    EXPECT_EQ(TimerM$mState[0], 1u);
    previous_left = r.ticksLeft;
    previous_fired = r.fired;
  }
  // First expiry 1250 counts after the start, then every 995.
  EXPECT_EQ(1250 * COUNT, 4882500);
  EXPECT_EQ(995 * COUNT, 3886470);
}

TEST_F(TimerM, OneShotExpiresOnceAndTheClockGoesBackTo230) {
  ASSERT_EQ(TimerM$Timer$start(0, TIMER_ONE_SHOT, 10), SUCCESS);
  EXPECT_EQ(timer().ticksLeft, 265);
  run_to_count(230);
  EXPECT_EQ(timer().ticksLeft, 34);
  EXPECT_EQ(TimerM$mInterval[0], 34);
  EXPECT_EQ(next_tick(), T0 + 264 * COUNT);
  run_to_count(263);
  EXPECT_EQ(fired(), 0);
  run_to_count(264);
  EXPECT_EQ(timer().ticksLeft, -1);
  EXPECT_EQ(fired(), 1);
  EXPECT_EQ(TimerM$mState[0], 0u);
  EXPECT_EQ(TimerM$mInterval[0], 230);
  EXPECT_EQ(next_tick(), T0 + (264 + 230) * COUNT);
  run_to_count(264 + 5 * 230);
  EXPECT_EQ(fired(), 1);
  EXPECT_EQ(next_tick(), T0 + (264 + 6 * 230) * COUNT);
}

// The expiry leaves a count of 0, which programs interval 0: the clock stops for good.
TEST_F(TimerM, RepeatingIntervalOneStopsTheClock) {
  ASSERT_EQ(TimerM$Timer$start(0, TIMER_REPEAT, 1), SUCCESS);
  EXPECT_EQ(timer().ticksLeft, 256);
  run_to_count(230);
  EXPECT_EQ(timer().ticksLeft, 25);
  EXPECT_EQ(TimerM$mInterval[0], 25);
  run_to_count(255);
  EXPECT_EQ(fired(), 1);
  EXPECT_EQ(timer().ticksLeft, 0);
  EXPECT_EQ(TimerM$mInterval[0], 0);
  EXPECT_EQ(clockEvents[0], nullptr);
  EXPECT_EQ(TimerM$mState[0], 1u);  // still running, but nothing will tick it
  node_test_run_until(T0 + 100 * 230 * COUNT);
  EXPECT_TRUE(queue_is_empty(&zir_state.queue));
  EXPECT_EQ(fired(), 1);
}

// Only a sum that wraps past 32 bits is below the programmed interval and reprograms the
// clock at start; a timer left with 2 counts or fewer expires.
TEST_F(TimerM, WrappedIntervalsAndTheExpiryMargin) {
  ASSERT_EQ(TimerM$Timer$start(0, TIMER_ONE_SHOT, uint32_t{0} - 245), SUCCESS);
  EXPECT_EQ(timer().ticksLeft, 10);
  EXPECT_EQ(TimerM$mInterval[0], 10);
  EXPECT_EQ(next_tick(), T0 + 10 * COUNT);
  run_to_count(10);
  EXPECT_EQ(fired(), 1);

  ASSERT_EQ(TimerM$Timer$start(0, TIMER_ONE_SHOT, uint32_t{0} - 22), SUCCESS);
  EXPECT_EQ(timer().ticksLeft, 233);
  EXPECT_EQ(TimerM$mInterval[0], 230);
  run_to_count(10 + 230);
  EXPECT_EQ(timer().ticksLeft, 2);
  EXPECT_EQ(fired(), 2);
}

TEST_F(TimerM, RefusedStartChangesNothing) {
  ASSERT_EQ(TimerM$Timer$start(0, TIMER_REPEAT, 500), SUCCESS);
  const struct { uint8_t id; int8_t type; } cases[] = {{1, TIMER_REPEAT}, {255, TIMER_ONE_SHOT}, {0, 2}, {0, 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.id} << " type " << int{c.type});
    EXPECT_EQ(TimerM$Timer$start(c.id, c.type, 40), FAIL);
    EXPECT_EQ(TimerM$mState[0], 1u);
    EXPECT_EQ(timer().type, TIMER_REPEAT);
    EXPECT_EQ(timer().ticks, 500);
    EXPECT_EQ(timer().ticksLeft, 755);
  }
  // A negative type passes the check and makes a one-shot timer.
  EXPECT_EQ(TimerM$Timer$start(0, -1, 40), SUCCESS);
  EXPECT_EQ(timer().ticks, 40);
  EXPECT_EQ(timer().ticksLeft, 295);
  run_to_count(294);  // 64 counts after the first interrupt, one early: the expiry test is at 2
  EXPECT_EQ(fired(), 1);
  EXPECT_EQ(TimerM$mState[0], 0u);
}

TEST_F(TimerM, StopRules) {
  EXPECT_EQ(TimerM$Timer$stop(0), FAIL);  // not running
  ASSERT_EQ(TimerM$Timer$start(0, TIMER_REPEAT, 1000), SUCCESS);
  EXPECT_EQ(TimerM$Timer$stop(1), FAIL);
  EXPECT_EQ(TimerM$mState[0], 1u);
  EXPECT_EQ(TimerM$Timer$stop(0), SUCCESS);
  EXPECT_EQ(TimerM$Timer$stop(0), FAIL);
  ASSERT_EQ(TimerM$Timer$start(0, TIMER_REPEAT, 1000), SUCCESS);
  EXPECT_EQ(TimerM$StdControl$stop(), SUCCESS);
  EXPECT_EQ(TimerM$mState[0], 0u);
  EXPECT_EQ(TimerM$Timer$stop(0), FAIL);  // the service already cleared it
}

// A stopped service keeps its clock: every interrupt reprograms 230 counts, nothing fires.
TEST_F(TimerM, WithoutTimersTheClockKeepsTicking) {
  ASSERT_EQ(TimerM$Timer$start(0, TIMER_REPEAT, 1), SUCCESS);
  run_to_count(230);
  ASSERT_EQ(TimerM$mInterval[0], 25);
  EXPECT_EQ(TimerM$StdControl$stop(), SUCCESS);
  EXPECT_EQ(TimerM$mInterval[0], 230);
  EXPECT_EQ(next_tick(), T0 + 255 * COUNT);  // stop does not reprogram
  for (int k = 0; k < 4; k++) {
    const int64_t at = 255 + k * 230;
    SCOPED_TRACE(at);
    run_to_count(at);
    EXPECT_EQ(next_tick(), T0 + (at + 230) * COUNT);
    EXPECT_EQ(TimerM$mInterval[0], 230);
  }
  EXPECT_EQ(fired(), 0);
}

// Stopping a timer whose expiry already waits in the ring still lets it be signalled.
TEST_F(TimerM, ExpiryInTheRingSurvivesStop) {
  TimerM$mState[0] = 1;
  TimerM$enqueue(0);
  EXPECT_EQ(TimerM$queue_size[0], 1);
  EXPECT_EQ(TimerM$Timer$stop(0), SUCCESS);
  TimerM$signalOneTimer();
  EXPECT_EQ(fired(), 1);
  // The ring is empty again: nothing more to signal.
  EXPECT_EQ(TimerM$dequeue(), NUM_TIMERS);
  TimerM$signalOneTimer();
  EXPECT_EQ(fired(), 1);
  // Across the wrap of a one-slot ring.
  TimerM$enqueue(0);
  EXPECT_EQ(TimerM$queue_tail[0], 0);
  EXPECT_EQ(TimerM$dequeue(), 0);
  EXPECT_EQ(TimerM$queue_head[0], 0);
  EXPECT_EQ(TimerM$queue_size[0], 0);
}

TEST_F(TimerM, OtherTimerNumbersReachTheDefault) {
  EXPECT_EQ(TimerM$Timer$fired(1), SUCCESS);
  EXPECT_EQ(fired(), 0);
}

}  // namespace
