/*
 * Posts small tasks to the scheduler's queue and drains it, checking what runs and in what order.
 * Each task appends its letter to one shared string, so that string is the record of execution
 * order. The queue is global and outlives a test, so SetUp drains leftovers before it clears the
 * string.
 */
#include "system/sched.h"

#include <gtest/gtest.h>

#include <string>

namespace {
std::string ran;
void task_a() { ran += 'a'; }
void task_b() { ran += 'b'; }
void task_c() { ran += 'c'; }
void task_posting_c() {
  ran += 'p';
  ZIR_post(task_c);
}

struct Sched : testing::Test {
  void SetUp() override {
    while (ZIRH_run_next_task()) {
    }
    ran.clear();
  }
};
}  // namespace

TEST_F(Sched, SevenTasksFitTheEighthIsRefused) {
  for (int i = 0; i < 7; i++) EXPECT_TRUE(ZIR_post(task_a)) << i;
  uint8_t full = ZIRH_sched_full;
  uint8_t free = ZIRH_sched_free;
  EXPECT_FALSE(ZIR_post(task_b));
  EXPECT_EQ(ZIRH_sched_full, full);
  EXPECT_EQ(ZIRH_sched_free, free);
  EXPECT_EQ(ZIRH_queue[free].tp, nullptr);
  EXPECT_TRUE(ZIRH_run_next_task());
  EXPECT_TRUE(ZIR_post(task_b));
  while (ZIRH_run_next_task()) {
  }
  EXPECT_EQ(ran, "aaaaaaab");
}

TEST_F(Sched, EmptyQueueRunsNothing) {
  EXPECT_FALSE(ZIRH_run_next_task());
  EXPECT_EQ(ran, "");
}

TEST_F(Sched, IndicesWrapAndOrderHolds) {
  // Earlier tests decide where the indices stand, so the check is relative: eight rounds must
  // bring both back here.
  uint8_t start_full = ZIRH_sched_full;
  for (int round = 0; round < 8; round++) {
    ASSERT_TRUE(ZIR_post(round % 2 ? task_b : task_a));
    uint8_t slot = ZIRH_sched_full;
    ASSERT_TRUE(ZIRH_run_next_task());
    EXPECT_EQ(ZIRH_queue[slot].tp, nullptr);  // a taken slot is free again
  }
  EXPECT_EQ(ZIRH_sched_full, start_full);
  EXPECT_EQ(ZIRH_sched_free, start_full);
  // Across the wrap, three pending tasks still run as posted.
  for (int i = 0; i < 6; i++) ZIR_post(task_a), ZIRH_run_next_task();
  // With start_full at 0, six rounds leave both indices at 6, so the three tasks use slots 6, 7
  // and 0.
  ran.clear();
  ZIR_post(task_a);
  ZIR_post(task_b);
  ZIR_post(task_c);
  while (ZIRH_run_next_task()) {
  }
  EXPECT_EQ(ran, "abc");
}

TEST_F(Sched, TaskPostedByATaskRunsLastInTheSameDrain) {
  ZIR_post(task_posting_c);
  ZIR_post(task_a);
  while (ZIRH_run_next_task()) {
  }
  EXPECT_EQ(ran, "pac");
}

TEST_F(Sched, NullTaskIsRefused) {
  EXPECT_FALSE(ZIR_post(nullptr));
  EXPECT_FALSE(ZIRH_run_next_task());
}
