// The platform clock: programming, the clock-tick chain, invalidation and the memory trace.
// Also holds the fixture that the other node tests share: a clean node world and a run loop.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>

#include "apps/countled/CountLed.h"
#include "platform/pc/event_queue.h"
#include "platform/pc/hardware.h"
#include "platform/pc/hpl.h"
#include "platform/pc/quil_state.h"
#include "system/sched.h"
#include "tests/support/capture.h"
#include "types/dbg.h"

// Silences output, empties the task and event queues (releasing what they hold), and zeroes
// the time, the nodes and every component array, so a test starts from a fresh process.
void node_test_reset(int nodes) {
  dbg_modes = 0;
  if (zir_state.queue.heap.private_size == 0) queue_init(&zir_state.queue);
  while (ZIRH_run_next_task()) {
  }
  std::set<event_t*> queued;
  while (!queue_is_empty(&zir_state.queue)) queued.insert(queue_pop_event(&zir_state.queue));
  for (event_t* event : queued) event_total_cleanup(event);
  // A dropped event of a switched-off node is out of the queue but still the node's clock.
  for (event_t*& event : clockEvents) {
    if (event != nullptr && queued.count(event) == 0) event_total_cleanup(event);
    event = nullptr;
  }
  zir_set_time(0);
  zir_state.num_nodes = static_cast<int16_t>(nodes);
  zir_state.moteOn = {};
  zir_set_current_node(0);
  ZIRH_pc_hardware = {};
  for (int n = 0; n < ZIRNODES; n++) __kolt_quil_initialise(n);
}

// The run loop without a time limit: drains the tasks, then handles every event due at or
// before `until`; the tasks of the last event have run when it returns.
void node_test_run_until(int64_t until) {
  for (;;) {
    while (ZIRH_run_next_task()) {
    }
    if (queue_is_empty(&zir_state.queue) || queue_peek_event_time(&zir_state.queue) > until) return;
    zir_set_time(queue_peek_event_time(&zir_state.queue));
    queue_handle_next_event(&zir_state.queue);
  }
}

namespace {

class Hpl : public testing::Test {
 protected:
  void SetUp() override { node_test_reset(8); }
  void TearDown() override { node_test_reset(8); }

  // Programs node n's clock at time t, as HPLClock does for it.
  static void program(int n, int64_t t, int interval, int scale) {
    zir_set_current_node(static_cast<int16_t>(n));
    zir_set_time(t);
    ZIRH_clock_set_rate(interval, scale);
  }
  static clock_tick_data_t* data_of(event_t* e) { return static_cast<clock_tick_data_t*>(e->data); }
};

TEST_F(Hpl, ProgrammingInsertsOneEventAnIntervalAhead) {
  const struct { int interval, scale; int64_t ticks; } cases[] = {
      {230, 3, 898380}, {255, 7, 31875000}, {1, 1, 122}, {2, 2, 1952},
      {4, 4, 31248}, {3, 5, 46875}, {1, 6, 31250},
      {256 + 10, 3, 39060},   // only the low 8 bits of the interval count
      {10, 256 + 3, 39060}};  // and of the scale
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " at scale " << c.scale);
    node_test_reset(8);
    dbg_modes = DBG_BOOT;
    std::string out = capture_stdout([&] { program(3, 1000, c.interval, c.scale); });
    char expected[128];
    std::snprintf(expected, sizeof expected, "3: Clock initialized for mote 3 to %" PRId64 " ticks.\n", c.ticks);
    EXPECT_EQ(out, expected);
    event_t* e = clockEvents[3];
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->time, 1000 + c.ticks);
    EXPECT_EQ(e->mote, 3);
    EXPECT_EQ(e->force, 0);
    EXPECT_EQ(e->handle, event_clocktick_handle);
    EXPECT_EQ(e->cleanup, event_total_cleanup);
    EXPECT_EQ(data_of(e)->interval, c.ticks);
    EXPECT_EQ(data_of(e)->mote, 3);
    EXPECT_EQ(data_of(e)->valid, 1);
    EXPECT_EQ(queue_peek_event_time(&zir_state.queue), 1000 + c.ticks);
  }
}

// Scale 0, interval 0 and scales past the table stop the clock: no event and no message,
// but the previous event is still invalidated.
TEST_F(Hpl, StoppedClockCreatesNoEventAndInvalidatesTheOld) {
  const struct { int interval, scale; } cases[] = {{10, 0}, {0, 3}, {256, 3}, {10, 8}, {10, 255}, {10, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " at scale " << c.scale);
    node_test_reset(8);
    program(2, 0, 230, 3);
    event_t* old = clockEvents[2];
    dbg_modes = DBG_ALL;
    std::string out = capture_stdout([&] { program(2, 50, c.interval, c.scale); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(clockEvents[2], nullptr);
    EXPECT_EQ(data_of(old)->valid, 0);
    EXPECT_EQ(queue_pop_event(&zir_state.queue), old);  // still queued, and alone
    EXPECT_TRUE(queue_is_empty(&zir_state.queue));
    queue_insert_event(&zir_state.queue, old);
  }
}

TEST_F(Hpl, MemoryTraceGivesWholeAddresses) {
  dbg_modes = DBG_MEM;
  std::string out = capture_stdout([] { program(1, 0, 230, 3); });
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "1: malloc clock tick event: 0x%" PRIxPTR ".\n1: malloc data entry for clock event: 0x%" PRIxPTR "\n",
                reinterpret_cast<uintptr_t>(clockEvents[1]), reinterpret_cast<uintptr_t>(clockEvents[1]->data));
  EXPECT_EQ(out, expected);
}

TEST_F(Hpl, ValidEventIsReinsertedBeforeTheInterrupt) {
  zir_state.moteOn[4] = true;
  program(4, 0, 230, 3);
  event_t* e = clockEvents[4];
  const uint8_t posted_at = ZIRH_sched_free;
  zir_set_time(898380);
  dbg_modes = DBG_CLOCK;
  std::string out = capture_stdout([] { queue_handle_next_event(&zir_state.queue); });
  EXPECT_EQ(out, "4: CLOCK: event handled for mote 4 at 0:0:0.22459500 with interval of 898380.\n");
  // The same record, one interval later, and still the node's clock.
  EXPECT_EQ(clockEvents[4], e);
  EXPECT_EQ(e->time, 2 * 898380);
  EXPECT_EQ(data_of(e)->valid, 1);
  EXPECT_EQ(queue_pop_event(&zir_state.queue), e);
  EXPECT_TRUE(queue_is_empty(&zir_state.queue));
  queue_insert_event(&zir_state.queue, e);
  // The interrupt reached the timer service, which posted its task.
  EXPECT_EQ(ZIRH_queue[posted_at].tp, TimerM$HandleFire);
  EXPECT_EQ(ZIR_LOCAL_ADDRESS, 4);
}

// Two programmings at one time: the first event is discarded with its message and released
// when due, the second is handled; both fall due together.
TEST_F(Hpl, ReprogrammedEventIsDiscardedAndReleased) {
  zir_state.moteOn[0] = true;
  program(0, 0, 230, 3);
  event_t* stale = clockEvents[0];
  void* stale_data = stale->data;
  program(0, 0, 230, 3);
  event_t* live = clockEvents[0];
  ASSERT_NE(live, stale);
  EXPECT_EQ(data_of(stale)->valid, 0);
  dbg_modes = DBG_CLOCK | DBG_MEM;
  std::string out = capture_stdout([] {
    zir_set_time(898380);
    queue_handle_next_event(&zir_state.queue);
    queue_handle_next_event(&zir_state.queue);
  });
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "0: CLOCK: invalid event discarded.\n0: freeing event data: 0x%" PRIxPTR "\n0: freeing event: 0x%" PRIxPTR
                "\n0: CLOCK: event handled for mote 0 at 0:0:0.22459500 with interval of 898380.\n",
                reinterpret_cast<uintptr_t>(stale_data), reinterpret_cast<uintptr_t>(stale));
  EXPECT_EQ(out, expected);
  EXPECT_EQ(queue_peek_event_time(&zir_state.queue), 2 * 898380);
  EXPECT_EQ(queue_pop_event(&zir_state.queue), live);
  EXPECT_TRUE(queue_is_empty(&zir_state.queue));
  queue_insert_event(&zir_state.queue, live);
}

TEST_F(Hpl, ProgrammingOneNodeLeavesTheOthers) {
  program(4, 0, 230, 3);
  event_t* four = clockEvents[4];
  program(3, 10, 100, 3);
  program(3, 20, 0, 3);
  EXPECT_EQ(clockEvents[4], four);
  EXPECT_EQ(data_of(four)->valid, 1);
  EXPECT_EQ(clockEvents[3], nullptr);
}

// A node number that a 16-bit address cannot hold is reported, and the tick goes on.
TEST_F(Hpl, NodeBeyondSixteenBitsIsReportedAndHandled) {
  auto* e = event_alloc();
  event_clocktick_create(e, 70000, 0, 500);
  zir_set_current_node(1);
  zir_set_time(500);
  dbg_modes = DBG_ERROR | DBG_CLOCK;
  std::string out = capture_stdout([&] { event_clocktick_handle(e, &zir_state); });
  EXPECT_EQ(out,
            "1: ERROR in clock tick event handler! Things are probably ver bad....\n"
            "1: CLOCK: event handled for mote 70000 at 0:0:0.00012500 with interval of 500.\n");
  EXPECT_EQ(ZIR_LOCAL_ADDRESS, 70000 & 0xffff);
  EXPECT_EQ(queue_pop_event(&zir_state.queue), e);
  EXPECT_EQ(e->time, 1000);
  event_total_cleanup(e);
}

}  // namespace
