#include "platform/pc/Quil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/pc/dbg.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/quil_state.h"
#include "system/sched.h"
#include "tests/support/capture.h"

namespace {
struct Quil : testing::Test {
  void SetUp() override {
    dbg_modes = 0;
    zir_state.num_nodes = 5;
    zir_state.moteOn.fill(false);
    zir_set_time(0);
    while (ZIRH_run_next_task()) {
    }
    queue_init(&zir_state.queue);
  }
};

// The boot times the run must draw: the spatial model's 3000 values come first.
std::vector<int64_t> expected_boot_times(int nodes, int interval) {
  std::srand(1);
  for (int i = 0; i < 3000; i++) std::rand();
  std::vector<int64_t> times;
  for (int i = 0; i < nodes; i++) {
    int64_t r = std::rand();
    times.push_back(i + (interval > 0 ? r % (int64_t{interval} * 4000000) : r));
  }
  return times;
}
}  // namespace

TEST_F(Quil, BootTimesFollowTheGeneratorAndTheWindow) {
  for (int interval : {10, 0, -5, 600}) {
    SCOPED_TRACE(interval);
    std::vector<int64_t> expected = expected_boot_times(5, interval);
    std::srand(1);
    for (int i = 0; i < 3000; i++) std::rand();
    quil_settings_t s;
    s.num_nodes_total = 5;
    s.num_nodes_start = 5;
    s.start_interval = interval;
    queue_init(&zir_state.queue);
    quil_schedule_boots(s);
    for (int i = 0; i < 5; i++) EXPECT_EQ(zir_state.node_state[i].time, expected[i]) << i;
    if (interval == 10) {
      for (int i = 0; i < 5; i++) EXPECT_LT(zir_state.node_state[i].time, 40000000 + i);
    }
  }
}

TEST_F(Quil, BootMessagesComeInTwoPassesWithTheCurrentNodesPrefix) {
  dbg_modes = DBG_BOOT | DBG_USR3;
  zir_set_current_node(4);
  std::vector<int64_t> expected = expected_boot_times(2, 10);
  std::srand(1);
  for (int i = 0; i < 3000; i++) std::rand();
  quil_settings_t s;
  s.num_nodes_total = 5;
  s.num_nodes_start = 2;
  std::string out = capture_stdout([&] { quil_schedule_boots(s); });
  char t0[128], t1[128];
  printOtherTime(t0, sizeof t0, expected[0]);
  printOtherTime(t1, sizeof t1, expected[1]);
  EXPECT_EQ(out, "SIM: Time for mote 0 initialized to " + std::to_string(expected[0]) + ".\n" +
                     "SIM: Time for mote 1 initialized to " + std::to_string(expected[1]) + ".\n" +
                     "4: BOOT: Scheduling for boot at " + t0 + ".\n" + "4: BOOT: Scheduling for boot at " + t1 +
                     ".\n");
}

namespace {
std::vector<int64_t> handled_at;
std::string tasks_run;
void note_task() { tasks_run += 't'; }
void handle_and_post(event_t* ev, ZIR_state_t*) {
  handled_at.push_back(ev->time);
  ZIR_post(note_task);
}
void insert_forced(int64_t time) {
  event_t* ev = event_alloc();
  ev->time = time;
  ev->force = 1;
  ev->handle = handle_and_post;
  ev->cleanup = event_default_cleanup;
  queue_insert_event(&zir_state.queue, ev);
}
}  // namespace

TEST_F(Quil, FirstEventAtOrAfterTheLimitIsHandledButNotItsTasks) {
  handled_at.clear();
  tasks_run.clear();
  for (int64_t t : {1000000, 3999999, 4000000, 4000001}) insert_forced(t);
  quil_settings_t s;
  s.num_nodes_total = 5;
  s.max_run_time = 4000000;  // -t=1
  quil_run_loop(s);
  EXPECT_EQ(handled_at, (std::vector<int64_t>{1000000, 3999999, 4000000}));
  EXPECT_EQ(tasks_run, "tt");
  EXPECT_EQ(zir_now(), 4000000);
}

// The sleep after an event: the lead of simulated time over elapsed real time x 4 x rate,
// when it is more than 10,000 ticks, divided by 4. No rate, elapsed time or clock value
// makes the arithmetic overflow.
TEST(QuilPacing, SleepIsTheLeadOverRealTimeForEveryRate) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    int64_t elapsed_us;
    double rate;
    int64_t now;
    int64_t sleep_us;
  } cases[] = {
      {0, 1.0, 10000, 0},  // a lead of exactly 10,000 ticks is not slept
      {0, 1.0, 10001, 2500},
      {1000, 1.0, 4000, 0},
      {1000, 1.0, 14001, 2500},
      {1000, 0.5, 14001, 3000},  // divided by 4, not by 4 x rate
      {1000000, 1e-300, 40000000, 10000000},
      {0, 1.0, INT64_MAX, INT64_MAX / 4},
      // Products past the int64 range: real time is ahead of every simulated time.
      {2500, 1e15, 40000000, 0},
      {1, 0x1p61, INT64_MAX, 0},
      {1, std::numeric_limits<double>::max(), INT64_MAX, 0},
      {1, inf, INT64_MAX, 0},
      {0, inf, 40000000, 0},  // 0 x inf
      // A clock stepped back: the lead is wider than int64 and still exact.
      {-1000000, 1e12, INT64_MAX, 3305843009213693951},
      {INT64_MIN / 4, 1e300, INT64_MAX, 4611686018427387903},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.elapsed_us << " us at " << c.rate << ", now " << c.now);
    EXPECT_EQ(quil_pacing_delay(c.elapsed_us, c.rate, c.now), c.sleep_us);
  }
  for (double rate : {1.0, 1e15, 0x1p61 - 0x1p9}) EXPECT_FALSE(quil_rate_paces_nothing(rate)) << rate;
  for (double rate : {0x1p61, 1e300, inf}) EXPECT_TRUE(quil_rate_paces_nothing(rate)) << rate;
}

TEST_F(Quil, StartAndStopIgnoreNodesOutsideTheRunAndRepeats) {
  quil_start_mote(5);
  quil_start_mote(999);
  quil_stop_mote(7);
  EXPECT_FALSE(zir_state.moteOn[5]);
  zir_set_current_node(2);
  quil_stop_mote(1);  // already off
  EXPECT_EQ(zir_state.current_node, 2);
  zir_set_time(1234);
  quil_start_mote(1);
  EXPECT_TRUE(zir_state.moteOn[1]);
  EXPECT_EQ(zir_state.current_node, 1);
  EXPECT_EQ(ZIR_LOCAL_ADDRESS, 1);
  EXPECT_EQ(zir_state.node_state[1].time, 1234);
  EXPECT_FALSE(ZIRH_run_next_task());  // start drained what it posted
  zir_set_time(2000);
  quil_start_mote(1);  // already on: nothing changes
  EXPECT_EQ(zir_state.node_state[1].time, 1234);
  quil_stop_mote(1);
  EXPECT_FALSE(zir_state.moteOn[1]);
  EXPECT_EQ(zir_state.node_state[1].time, 2000);
}
