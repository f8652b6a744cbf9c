#include "platform/pc/Quil.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
