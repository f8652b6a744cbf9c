// The event queue: order, the drop rule, the node switch and its messages, insertions from
// handlers and from other threads. Each behaviour is checked on the run loop's own step,
// quiet and traced, and on the pop-and-handle pair that a run does not use, which must agree.
#include "platform/pc/event_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/pc/dbg.h"
#include "platform/pc/event_queue_run.h"
#include "platform/pc/quil_state.h"
#include "tests/support/capture.h"

namespace {
std::vector<int> handled;  // motes, in the order their events ran
int cleanups;

void record_handle(event_t* ev, ZIR_state_t* state) {
  EXPECT_EQ(state, &zir_state);
  EXPECT_EQ(zir_state.current_node, ev->mote);
  EXPECT_EQ(ZIR_LOCAL_ADDRESS, ev->mote);
  EXPECT_EQ(zir_now(), ev->time);
  handled.push_back(ev->mote);
}
void count_cleanup(event_t*) { cleanups++; }

event_t* make(int mote, int64_t time, int force, void (*handle)(event_t*, ZIR_state_t*) = record_handle) {
  event_t* ev = event_alloc();
  ev->mote = mote;
  ev->time = time;
  ev->force = force;
  ev->handle = handle;
  ev->cleanup = count_cleanup;
  return ev;
}

// The ways an event is taken from the queue: one step handles the earliest event, false when
// the queue is empty.
struct Path {
  const char* name;
  ZIR_dbg_mode modes;
  bool (*step)(event_queue_t* queue);
};
bool run_loop_step(event_queue_t* q) { return queue_run_next_event(q); }
bool pop_and_handle(event_queue_t* q) {
  if (queue_is_empty(q)) return false;
  zir_set_time(queue_peek_event_time(q));
  queue_handle_next_event(q);
  return true;
}
const Path paths[] = {
    {"run loop's step, quiet", 0, run_loop_step},
    {"run loop's step, traced", DBG_QUEUE, run_loop_step},
    {"pop and handle, quiet", 0, pop_and_handle},
    {"pop and handle, traced", DBG_QUEUE, pop_and_handle},
};

struct EventQueue : testing::Test {
  event_queue_t* q = &zir_state.queue;
  const Path* path = &paths[0];
  void SetUp() override { reset(); }
  void TearDown() override { dbg_modes = 0; }
  void reset() {
    queue_init(q);
    handled.clear();
    cleanups = 0;
    zir_state.moteOn.fill(true);
    dbg_modes = 0;
  }
  // Runs body once on each path, from a fresh queue, with the path's modes. What it prints
  // is shown only when it failed, beside the failure.
  void on_every_path(const std::function<void()>& body) {
    for (const Path& p : paths) {
      SCOPED_TRACE(p.name);
      reset();
      path = &p;
      dbg_modes = p.modes;
      const bool failed_before = HasFailure();
      std::string out = capture_stdout(body);
      dbg_modes = 0;
      if (HasFailure() && !failed_before) std::fputs(out.c_str(), stdout);
    }
  }
  void drain() {
    while (path->step(q)) {
    }
  }
};
}  // namespace

TEST_F(EventQueue, NewQueueIsEmpty) {
  EXPECT_TRUE(queue_is_empty(q));
  EXPECT_EQ(queue_peek_event_time(q), -1);
  EXPECT_FALSE(queue_run_next_event(q));
}

// Each event is inserted at 10 times its mote's number, unless all come at time 100.
TEST_F(EventQueue, TimeOrderAndEqualTimesPoppingADCB) {
  const struct {
    std::vector<int> inserted;
    bool same_time;
    std::vector<int> order;
  } cases[] = {
      {{4, 1, 3, 2, 6, 5}, false, {1, 2, 3, 4, 5, 6}},
      {{1, 2, 3, 4}, true, {1, 4, 3, 2}},
      {{1, 2, 3}, true, {1, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inserted.size() << (c.same_time ? " at one time" : " in time order"));
    on_every_path([&] {
      for (int mote : c.inserted) queue_insert_event(q, make(mote, c.same_time ? 100 : 10 * mote, 1));
      drain();
      EXPECT_EQ(handled, c.order);
    });
  }
}

TEST_F(EventQueue, SwitchedOffNodeLosesUnforcedEventsOnly) {
  on_every_path([&] {
    zir_state.moteOn[5] = false;
    zir_set_current_node(9);
    ZIR_LOCAL_ADDRESS = 9;
    queue_insert_event(q, make(5, 10, 0));  // a clock tick
    drain();
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(zir_state.current_node, 9);  // dropping switches no node
    EXPECT_EQ(ZIR_LOCAL_ADDRESS, 9);
    EXPECT_EQ(cleanups, 0);
    queue_insert_event(q, make(5, 20, 1));  // a boot
    drain();
    EXPECT_EQ(handled, (std::vector<int>{5}));
  });
}

// The two messages belong to the traced paths; the quiet ones print nothing, and a dropped
// event prints only its pop.
TEST_F(EventQueue, MessagesOfPopAndSwitch) {
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    reset();
    path = &p;
    zir_state.moteOn[6] = false;
    zir_set_current_node(0);
    queue_insert_event(q, make(3, 4000001, 1));
    queue_insert_event(q, make(6, 4000002, 0));
    dbg_modes = p.modes;
    std::string out = capture_stdout([&] { drain(); });
    dbg_modes = 0;
    EXPECT_EQ(out, p.modes == 0 ? ""
                                : "0: Popping event for mote 3 with time 0:0:1.00000025.\n"
                                  "3: Setting ZIR_LOCAL_ADDRESS to 3\n"
                                  "3: Popping event for mote 6 with time 0:0:1.00000050.\n");
  }
}

namespace {
void insert_at_now(event_t* ev, ZIR_state_t*) {
  handled.push_back(ev->mote);
  if (ev->mote == 1) queue_insert_event(&zir_state.queue, make(2, zir_now(), 1));
  EXPECT_EQ(handled.back(), ev->mote);  // the new event has not run during this handler
}
}  // namespace

TEST_F(EventQueue, EventInsertedByAHandlerRunsAfterIt) {
  on_every_path([&] {
    queue_insert_event(q, make(1, 50, 1, insert_at_now));
    queue_insert_event(q, make(3, 60, 1, insert_at_now));
    drain();
    EXPECT_EQ(handled, (std::vector<int>{1, 2, 3}));
  });
}

namespace {
void* insert_from_thread(void*) {
  queue_insert_event(&zir_state.queue, make(7, 30, 1));
  return nullptr;
}
}  // namespace

TEST_F(EventQueue, InsertFromAnotherThreadIsSeenAndWakesAWaiter) {
  on_every_path([&] {
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, insert_from_thread, nullptr), 0);
    // Blocks until the insertion, then the event is there to be handled.
    queue_wait_for_event(q);
    pthread_join(t, nullptr);
    EXPECT_EQ(q->heap.size, 0);  // still in the inbox: the next look at the queue takes it
    ASSERT_TRUE(path->step(q));
    EXPECT_EQ(handled, (std::vector<int>{7}));
    EXPECT_EQ(zir_now(), 30);
  });
}

TEST_F(EventQueue, TotalCleanupReleasesBothWithMessages) {
  dbg_modes = DBG_MEM;
  zir_set_current_node(4);
  event_t* ev = make(4, 1, 0);
  ev->data = event_record_alloc(12);
  char expected[200];
  std::snprintf(expected, sizeof expected, "4: freeing event data: 0x%lx\n4: freeing event: 0x%lx\n",
                reinterpret_cast<uintptr_t>(ev->data), reinterpret_cast<uintptr_t>(ev));
  EXPECT_EQ(capture_stdout([&] { event_total_cleanup(ev); }), expected);
}
