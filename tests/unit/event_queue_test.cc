#include "platform/pc/event_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "platform/pc/dbg.h"
#include "platform/pc/quil_state.h"
#include "tests/support/capture.h"

namespace {
std::vector<int> handled;  // motes, in the order their events ran
int cleanups;

void record_handle(event_t* ev, ZIR_state_t* state) {
  EXPECT_EQ(state, &zir_state);
  EXPECT_EQ(zir_state.current_node, ev->mote);
  EXPECT_EQ(ZIR_LOCAL_ADDRESS, ev->mote);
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

struct EventQueue : testing::Test {
  event_queue_t* q = &zir_state.queue;
  void SetUp() override {
    queue_init(q);
    handled.clear();
    cleanups = 0;
    zir_state.moteOn.fill(true);
  }
  void drain() {
    while (!queue_is_empty(q)) {
      zir_set_time(queue_peek_event_time(q));
      queue_handle_next_event(q);
    }
  }
};
}  // namespace

TEST_F(EventQueue, NewQueueIsEmpty) {
  EXPECT_TRUE(queue_is_empty(q));
  EXPECT_EQ(queue_peek_event_time(q), -1);
}

TEST_F(EventQueue, EqualTimesPopADCB) {
  for (int mote : {1, 2, 3, 4}) queue_insert_event(q, make(mote, 100, 1));
  drain();
  EXPECT_EQ(handled, (std::vector<int>{1, 4, 3, 2}));
}

TEST_F(EventQueue, SwitchedOffNodeLosesUnforcedEventsOnly) {
  zir_state.moteOn[5] = false;
  zir_set_current_node(9);
  queue_insert_event(q, make(5, 10, 0));  // a clock tick
  drain();
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(zir_state.current_node, 9);  // dropping does not switch nodes
  EXPECT_EQ(cleanups, 0);
  queue_insert_event(q, make(5, 20, 1));  // a boot
  drain();
  EXPECT_EQ(handled, (std::vector<int>{5}));
}

TEST_F(EventQueue, MessagesOfPopAndSwitch) {
  dbg_modes = DBG_QUEUE;
  zir_set_current_node(0);
  queue_insert_event(q, make(3, 4000001, 1));
  std::string out = capture_stdout([&] { drain(); });
  EXPECT_EQ(out,
            "0: Popping event for mote 3 with time 0:0:1.00000025.\n"
            "3: Setting ZIR_LOCAL_ADDRESS to 3\n");
}

namespace {
void insert_at_now(event_t* ev, ZIR_state_t*) {
  handled.push_back(ev->mote);
  if (ev->mote == 1) queue_insert_event(&zir_state.queue, make(2, zir_now(), 1));
  EXPECT_EQ(handled.back(), ev->mote);  // the new event has not run during this handler
}
}  // namespace

TEST_F(EventQueue, EventInsertedByAHandlerRunsAfterIt) {
  queue_insert_event(q, make(1, 50, 1, insert_at_now));
  queue_insert_event(q, make(3, 60, 1, insert_at_now));
  drain();
  EXPECT_EQ(handled, (std::vector<int>{1, 2, 3}));
}

namespace {
void* insert_from_thread(void*) {
  queue_insert_event(&zir_state.queue, make(7, 30, 1));
  return nullptr;
}
}  // namespace

TEST_F(EventQueue, InsertFromAnotherThreadIsSeenAndWakesAWaiter) {
  pthread_t t;
  pthread_create(&t, nullptr, insert_from_thread, nullptr);
  // Blocks until the insertion, then the event is there to be handled.
  queue_wait_for_event(q);
  pthread_join(t, nullptr);
  ASSERT_FALSE(queue_is_empty(q));
  EXPECT_EQ(queue_peek_event_time(q), 30);
  drain();
  EXPECT_EQ(handled, (std::vector<int>{7}));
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
