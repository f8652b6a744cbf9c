// The timer service compiled for three timers, as an application that chooses three gets it,
// driven through the real clock, event queue and task queue. This binary is its own
// application: its seam records every expiry with its timer number and time.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/pc/HPLClock.h"
#include "platform/pc/application.h"
#include "platform/pc/hpl.h"
#include "platform/pc/node_record.h"
#include "platform/pc/quil_state.h"
#include "system/LedsC.h"
#include "system/TimerM.h"
#include "tests/support/node_test.h"

static_assert(NUM_TIMERS == 3, "built with PLEXA_TIMERS=3");

namespace {

zir_node_records_t<TimerM$node_t, HPLClock$node_t, LedsC$node_t> probe_records;

std::vector<std::pair<int, int64_t>> expiries;  // timer number, time
// Run inside an expiry, as an application's handler would.
void (*onFired)(uint8_t id) = nullptr;

}  // namespace

ZIRH_clock_node_t& ZIRH_clock_node(int n) { return probe_records.clock(n); }
TimerM$node_t& TimerM$node(int n) { return probe_records.part<TimerM$node_t>(n); }
HPLClock$node_t& HPLClock$node(int n) { return probe_records.part<HPLClock$node_t>(n); }
LedsC$node_t& LedsC$node(int n) { return probe_records.part<LedsC$node_t>(n); }
void __kolt_quil_initialise(int n) { probe_records.reset(n); }
const std_control_t* const Quil$components[] = {&TimerM$StdControl, nullptr};
void Quil$Figures$declare() {}
ZIR_MsgPtr Quil$UARTReceiveMsg$receive(ZIR_MsgPtr msg) { return msg; }
ZIR_MsgPtr Quil$RadioReceiveMsg$receive(ZIR_MsgPtr msg) { return msg; }

result_t TimerM$Timer$fired(uint8_t id) {
  expiries.emplace_back(id, zir_now());
  if (onFired != nullptr) onFired(id);
  return SUCCESS;
}

namespace {

constexpr int64_t COUNT = 3906;  // ticks per clock count
constexpr int64_t T0 = 1000;     // when node 0's timer service starts

class Timers : public testing::Test {
 protected:
  void SetUp() override {
    node_test_reset(1);
    expiries.clear();
    onFired = nullptr;
    zir_state.moteOn[0] = true;
    zir_set_time(T0);
    EXPECT_EQ(TimerM$StdControl$init(), SUCCESS);
  }
  void TearDown() override { node_test_reset(1); }

  static void run_to_count(int64_t count) { node_test_run_until(T0 + count * COUNT); }
  static std::vector<int64_t> times_of(int id) {
    std::vector<int64_t> times;
    for (const auto& [which, time] : expiries) {
      if (which == id) times.push_back(time);
    }
    return times;
  }
};

TEST_F(Timers, ANumberAtOrPastTheChosenOneIsRefusedAndChangesNothing) {
  for (uint8_t id = 0; id < NUM_TIMERS; id++) EXPECT_EQ(TimerM$Timer$start(id, TIMER_REPEAT, 500), SUCCESS);
  const TimerM$node_t before = TimerM$node(0);
  for (uint8_t id : {uint8_t{3}, uint8_t{4}, uint8_t{31}, uint8_t{255}}) {
    SCOPED_TRACE(int{id});
    EXPECT_EQ(TimerM$Timer$start(id, TIMER_ONE_SHOT, 10), FAIL);
    EXPECT_EQ(TimerM$Timer$stop(id), FAIL);
  }
  EXPECT_EQ(TimerM$mState[0], 7u);
  EXPECT_EQ(std::memcmp(&before, &TimerM$node(0), sizeof before), 0);
}

// Each timer keeps its own period, type and expiries; stopping one leaves the others.
TEST_F(Timers, EachTimerFiresOnItsOwnAndStopsOnItsOwn) {
  ASSERT_EQ(TimerM$Timer$start(0, TIMER_REPEAT, 1000), SUCCESS);
  ASSERT_EQ(TimerM$Timer$start(1, TIMER_ONE_SHOT, 100), SUCCESS);
  ASSERT_EQ(TimerM$Timer$start(2, TIMER_REPEAT, 300), SUCCESS);
  run_to_count(10000);
  EXPECT_EQ(times_of(1).size(), 1u);
  const size_t slow = times_of(0).size(), fast = times_of(2).size();
  EXPECT_NEAR(static_cast<double>(slow), 10000 / 1000, 1);
  EXPECT_NEAR(static_cast<double>(fast), 10000 / 300, 2);
  EXPECT_EQ(TimerM$mState[0], 5u);

  ASSERT_EQ(TimerM$Timer$stop(2), SUCCESS);
  EXPECT_EQ(TimerM$mState[0], 1u);
  run_to_count(20000);
  EXPECT_EQ(times_of(2).size(), fast);
  EXPECT_NEAR(static_cast<double>(times_of(0).size() - slow), 10000 / 1000, 1);
  EXPECT_EQ(TimerM$Timer$stop(2), FAIL);
}

// Two timers due at the same interrupt are both signalled in its drain, in number order.
TEST_F(Timers, TimersDueTogetherFireTogetherInNumberOrder) {
  ASSERT_EQ(TimerM$Timer$start(2, TIMER_REPEAT, 500), SUCCESS);
  ASSERT_EQ(TimerM$Timer$start(0, TIMER_REPEAT, 500), SUCCESS);
  run_to_count(1600);
  ASSERT_EQ(expiries.size(), 4u);
  EXPECT_EQ(expiries[0].first, 0);
  EXPECT_EQ(expiries[1].first, 2);
  EXPECT_EQ(expiries[0].second, expiries[1].second);
  EXPECT_EQ(expiries[2].first, 0);
  EXPECT_EQ(expiries[3].second, expiries[2].second);
}

// A timer counts from the clock's last interrupt before its start: started right after one
// (in an expiry's handler) a one-shot of 100 counts fires 100 + 255 - 1 counts later, the
// one clock period it spans counted one count long; started 100 counts into a period, 100
// counts sooner.
TEST_F(Timers, TheFirstPeriodCountsFromTheClocksLastInterrupt) {
  onFired = [](uint8_t id) {
    if (id == 0) (void)TimerM$Timer$start(1, TIMER_ONE_SHOT, 100);
  };
  ASSERT_EQ(TimerM$Timer$start(0, TIMER_ONE_SHOT, 1000), SUCCESS);
  run_to_count(3000);
  ASSERT_EQ(times_of(0).size(), 1u);
  ASSERT_EQ(times_of(1).size(), 1u);
  EXPECT_EQ(times_of(0)[0], T0 + 1250 * COUNT);
  EXPECT_EQ(times_of(1)[0] - times_of(0)[0], 354 * COUNT);

  // The clock interrupts at count 230 of an idle node; a start 100 counts later, of the
  // last timer, whose deadline alone now sets the clock.
  SetUp();
  run_to_count(330);
  ASSERT_EQ(TimerM$Timer$start(2, TIMER_ONE_SHOT, 100), SUCCESS);
  run_to_count(1000);
  ASSERT_EQ(times_of(2).size(), 1u);
  EXPECT_EQ(times_of(2)[0], T0 + (230 + 354) * COUNT);
}

}  // namespace
