// The platform clock: programming, the clock-tick chain, invalidation and the memory trace,
// each on the path a run takes and on its traced twin, with the same expected times.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/countled/CountLed.h"
#include "platform/pc/Quil.h"
#include "platform/pc/event_queue_run.h"
#include "platform/pc/hardware.h"
#include "platform/pc/hpl.h"
#include "platform/pc/quil_state.h"
#include "system/sched.h"
#include "tests/support/capture.h"
#include "tests/support/node_test.h"
#include "types/dbg.h"

namespace {

constexpr int64_t COUNT = 3906;  // ticks per clock count at scale 3

std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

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
  static event_queue_t* queue() { return &zir_state.queue; }
};

// Programming takes one of three paths: quiet with a released record at hand, quiet with a
// new one, and traced (DBG_BOOT, DBG_MEM). All three give the same event.
TEST_F(Hpl, ProgrammingInsertsOneEventAnIntervalAhead) {
  const struct { int interval, scale; int64_t ticks; } cases[] = {
      {230, 3, 898380}, {255, 7, 31875000}, {1, 1, 122}, {2, 2, 1952},
      {4, 4, 31248}, {3, 5, 46875}, {1, 6, 31250},
      {256 + 10, 3, 39060},   // only the low 8 bits of the interval count
      {10, 256 + 3, 39060}};  // and of the scale
  const struct { const char* name; ZIR_dbg_mode modes; bool recycled; } paths[] = {
      {"quiet, released record", 0, true}, {"quiet, new record", 0, false}, {"traced", DBG_BOOT | DBG_MEM, true}};
  for (const auto& path : paths) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << path.name << ": " << c.interval << " at scale " << c.scale);
      node_test_reset(8);
      std::vector<void*> kept;  // this thread's released blocks, held back for a new record
      if (path.recycled) {
        event_record_free(event_record_alloc(sizeof(event_t)));
      } else {
        while (void* r = event_record_take_recycled()) kept.push_back(r);
      }
      dbg_modes = path.modes;
      std::string out = capture_stdout([&] { program(3, 1000, c.interval, c.scale); });
      dbg_modes = 0;
      event_t* e = clockEvents[3];
      ASSERT_NE(e, nullptr);
      std::string expected;
      if (path.modes != 0) {
        expected = "3: Clock initialized for mote 3 to " + std::to_string(c.ticks) + " ticks.\n" +
                   "3: malloc clock tick event: " + hex(e) + ".\n" + "3: malloc data entry for clock event: " +
                   hex(e->data) + "\n";
      }
      EXPECT_EQ(out, expected);
      EXPECT_EQ(e->time, 1000 + c.ticks);
      EXPECT_EQ(e->mote, 3);
      EXPECT_EQ(e->force, 0);
      EXPECT_EQ(e->handle, event_clocktick_handle);
      EXPECT_EQ(e->cleanup, event_total_cleanup);
      EXPECT_EQ(data_of(e)->interval, c.ticks);
      EXPECT_EQ(data_of(e)->mote, 3);
      EXPECT_EQ(data_of(e)->valid, 1);
      EXPECT_EQ(queue()->heap.size, 1);
      EXPECT_EQ(queue_peek_event_time(queue()), 1000 + c.ticks);
      for (void* r : kept) event_record_free(r);
    }
  }
}

// Scale 0, interval 0 and scales past the table stop the clock: no event and no message,
// but the previous event is still invalidated.
TEST_F(Hpl, StoppedClockCreatesNoEventAndInvalidatesTheOld) {
  const struct { int interval, scale; } cases[] = {{10, 0}, {0, 3}, {256, 3}, {10, 8}, {10, 255}, {10, 256}};
  for (ZIR_dbg_mode modes : {ZIR_dbg_mode{0}, DBG_ALL}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "modes " << modes << ": " << c.interval << " at scale " << c.scale);
      node_test_reset(8);
      program(2, 0, 230, 3);
      event_t* old = clockEvents[2];
      dbg_modes = modes;
      std::string out = capture_stdout([&] { program(2, 50, c.interval, c.scale); });
      dbg_modes = 0;
      EXPECT_EQ(out, "");
      EXPECT_EQ(clockEvents[2], nullptr);
      EXPECT_EQ(data_of(old)->valid, 0);
      ASSERT_EQ(queue()->heap.size, 1);  // still queued, and alone
      EXPECT_EQ(heap_peek_min_data(&queue()->heap), old);
    }
  }
}

// Two programmings of node 0 at one time: the first event is invalid, the second live, and
// both fall due together. Two steps of the run loop discard and release the first, then
// re-insert the second, the same record, one interval later, before its interrupt posts the
// timer service's task; on the quiet path and on every traced one.
TEST_F(Hpl, DueTicksOnEveryPath) {
  const struct { const char* name; ZIR_dbg_mode modes; } paths[] = {
      {"quiet", 0}, {"clock", DBG_CLOCK}, {"memory", DBG_MEM}, {"queue", DBG_QUEUE},
      {"all four", DBG_CLOCK | DBG_MEM | DBG_QUEUE | DBG_BOOT}};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    node_test_reset(8);
    zir_state.moteOn[0] = true;
    program(0, 0, 230, 3);
    event_t* stale = clockEvents[0];
    void* stale_data = stale->data;
    program(0, 0, 230, 3);
    event_t* live = clockEvents[0];
    ASSERT_NE(live, stale);
    const uint8_t posted_at = ZIRH_sched_free;
    dbg_modes = path.modes;
    bool stepped[2];
    std::string out = capture_stdout([&] {
      for (bool& s : stepped) s = queue_run_next_event(queue());
    });
    dbg_modes = 0;
    EXPECT_TRUE(stepped[0] && stepped[1]);

    const ZIR_dbg_mode m = path.modes;
    const std::string step = m & DBG_QUEUE ? "0: Popping event for mote 0 with time 0:0:0.22459500.\n"
                                             "0: Setting ZIR_LOCAL_ADDRESS to 0\n"
                                           : "";
    std::string expected = step;
    if (m & DBG_CLOCK) expected += "0: CLOCK: invalid event discarded.\n";
    if (m & DBG_MEM) expected += "0: freeing event data: " + hex(stale_data) + "\n0: freeing event: " + hex(stale) + "\n";
    expected += step;
    if (m & DBG_CLOCK) expected += "0: CLOCK: event handled for mote 0 at 0:0:0.22459500 with interval of 898380.\n";
    EXPECT_EQ(out, expected);

    EXPECT_EQ(zir_now(), 898380);
    EXPECT_EQ(clockEvents[0], live);
    EXPECT_EQ(live->time, 2 * 898380);
    EXPECT_EQ(data_of(live)->valid, 1);
    ASSERT_EQ(queue()->heap.size, 1);
    EXPECT_EQ(heap_peek_min_data(&queue()->heap), live);
    EXPECT_EQ(ZIR_LOCAL_ADDRESS, 0);
    // One interrupt, from the live event: the timer service's task is the only one posted.
    EXPECT_EQ(ZIRH_queue[posted_at].tp, TimerM$HandleFire);
    EXPECT_EQ(ZIRH_sched_free, (posted_at + 1) & ZIRH_TASK_BITMASK);
    // The stale record went back to this thread's list, and is the first to be handed out.
    if (!PLEXA_SANITIZED) {
      EXPECT_EQ(event_record_take_recycled(), stale);
    }
  }
}

// What a booted node's events are, one step of the run loop at a time, over its first two
// timer expiries, a stop (its ticks are then dropped) and a boot that starts it again: the
// counts (from the boot) at which each event pops, and what became of it. The quiet path and
// every traced one must give this very table.
TEST_F(Hpl, BootedNodesEventsOnEveryPath) {
  enum Kind : char { BOOT = 'b', TICK = 'v', STALE = 'i', DROPPED = 'd' };
  struct Pop {
    int64_t ticks;  // from the boot; written below as counts
    char kind;
    int counter;  // the counter application's, once the step's tasks have run
    bool operator==(const Pop&) const = default;
  };
  std::vector<Pop> expected = {
      {0, BOOT, 0},       {230, TICK, 0},     {460, STALE, 0},    {460, TICK, 0},     {690, STALE, 0},
      {690, TICK, 0},     {920, STALE, 0},    {920, TICK, 0},     {1150, STALE, 0},   {1150, TICK, 0},
      {1250, TICK, 1},    {1350, STALE, 1},   {1380, STALE, 1},   {1480, TICK, 1},    {1710, STALE, 1},
      {1710, TICK, 1},    {1940, STALE, 1},   {1940, TICK, 1},    {2170, STALE, 1},   {2170, TICK, 1},
      {2245, TICK, 2},    {2320, STALE, 2},   {2400, STALE, 2},   {2475, TICK, 2},
      // Stopped at count 2500: both events of count 2705 are dropped, and the chain ends.
      {2705, DROPPED, 2}, {2705, DROPPED, 2},
      // A boot event is forced: it starts the node again, counting from 0 at count 3000.
      {3000, BOOT, 0},    {3230, TICK, 0},    {3460, STALE, 0},   {3460, TICK, 0},
  };
  for (Pop& p : expected) p.ticks *= COUNT;
  const int64_t t0 = 1000;
  auto at = [&](int64_t count) { return t0 + count * COUNT; };
  auto insert_boot = [](int64_t time) {
    event_t* boot = event_alloc();
    boot->mote = 0;
    boot->time = time;
    boot->force = 1;
    boot->handle = event_boot_handle;
    boot->cleanup = event_default_cleanup;
    queue_insert_event(queue(), boot);
  };
  // Steps the loop to `until`, noting each event before it pops and whether its handler ran
  // (the node made current, which a dropped event never does).
  auto run_until = [&](int64_t until, std::vector<Pop>* pops) {
    for (;;) {
      while (ZIRH_run_next_task()) {
      }
      if (queue_is_empty(queue()) || queue_peek_event_time(queue()) > until) return;
      const auto* next = static_cast<const event_t*>(heap_peek_min_data(&queue()->heap));
      char kind = next->handle == event_boot_handle ? BOOT
                  : static_cast<const clock_tick_data_t*>(next->data)->valid ? TICK : STALE;
      zir_set_current_node(7);
      queue_run_next_event(queue());
      if (zir_state.current_node != 0) kind = DROPPED;
      while (ZIRH_run_next_task()) {
      }
      pops->push_back({zir_now() - t0, kind, CountLedM$s_counter[0]});
    }
  };

  const struct { const char* name; ZIR_dbg_mode modes; } paths[] = {
      {"quiet", 0}, {"clock", DBG_CLOCK}, {"boot and memory", DBG_BOOT | DBG_MEM}, {"queue", DBG_QUEUE}, {"all", DBG_ALL}};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    node_test_reset(1);
    std::vector<Pop> pops;
    insert_boot(t0);
    insert_boot(at(3000));
    dbg_modes = path.modes;
    std::string out = capture_stdout([&] {
      run_until(at(2499), &pops);
      zir_set_time(at(2500));
      quil_stop_mote(0);
      run_until(at(3460), &pops);
    });
    dbg_modes = 0;
    EXPECT_EQ(pops, expected);
    EXPECT_EQ(out.empty(), path.modes == 0);
  }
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
  ASSERT_EQ(queue()->heap.size, 1);
  EXPECT_EQ(heap_pop_min_data(&queue()->heap, nullptr), e);
  EXPECT_EQ(e->time, 1000);
  event_total_cleanup(e);
}

}  // namespace
