#include "platform/pc/heap_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/pc/dbg.h"
#include "tests/support/capture.h"

namespace {
// No element's key is below its parent's, and the size never exceeds the capacity.
void expect_heap_invariant(const heap_t& heap) {
  ASSERT_LE(heap.size, heap.private_size);
  for (int i = 1; i < heap.size; i++) ASSERT_LE(heap.keys[(i - 1) / 2], heap.keys[i]) << "index " << i;
}

std::vector<intptr_t> pop_all(heap_t* heap) {
  std::vector<intptr_t> order;
  while (!heap_is_empty(heap)) order.push_back(reinterpret_cast<intptr_t>(heap_pop_min_data(heap, nullptr)));
  return order;
}

void* tag(intptr_t v) { return reinterpret_cast<void*>(v); }
}  // namespace

TEST(HeapArray, NewHeapIsEmpty) {
  heap_t heap;
  init_heap(&heap);
  EXPECT_TRUE(heap_is_empty(&heap));
  EXPECT_EQ(heap_get_min_key(&heap), -1);
  EXPECT_EQ(heap.private_size, 511);
  EXPECT_EQ(heap_pop_min_data(&heap, nullptr), nullptr);
}

TEST(HeapArray, EqualKeysPopFirstThenInReverse) {
  const struct {
    int count;
    std::vector<intptr_t> order;
  } cases[] = {{3, {1, 3, 2}}, {4, {1, 4, 3, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    heap_t heap;
    init_heap(&heap);
    for (intptr_t i = 1; i <= c.count; i++) heap_insert(&heap, tag(i), 77);
    EXPECT_EQ(pop_all(&heap), c.order);
  }
}

TEST(HeapArray, DistinctKeysPopInOrderAndReportTheirKey) {
  heap_t heap;
  init_heap(&heap);
  const int64_t keys[] = {50, 10, 40, 20, 30};
  for (int64_t k : keys) heap_insert(&heap, tag(k), k);
  int64_t key = 0;
  EXPECT_EQ(heap_pop_min_data(&heap, &key), tag(10));
  EXPECT_EQ(key, 10);
  EXPECT_EQ(pop_all(&heap), (std::vector<intptr_t>{20, 30, 40, 50}));
}

TEST(HeapArray, GrowsTo1023And2047WithItsMessage) {
  dbg_modes = DBG_SIM;
  heap_t heap;
  init_heap(&heap);
  std::string out = capture_stdout([&] {
    for (int i = 0; i < 511; i++) heap_insert(&heap, tag(i), 1000 - i);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(capture_stdout([&] { heap_insert(&heap, tag(511), 5); }), "0: Resized heap from 511 to 1023.\n");
  EXPECT_EQ(heap.private_size, 1023);
  out = capture_stdout([&] {
    for (int i = 512; i < 1024; i++) heap_insert(&heap, tag(i), i);
  });
  EXPECT_EQ(out, "0: Resized heap from 1023 to 2047.\n");
  EXPECT_EQ(heap.size, 1024);
  expect_heap_invariant(heap);
}

TEST(HeapArray, RandomInsertsAndPopsKeepTheInvariant) {
  heap_t heap;
  init_heap(&heap);
  std::srand(7);
  int64_t last_popped = -1;
  for (int step = 0; step < 20000; step++) {
    if (std::rand() % 3 != 0 || heap_is_empty(&heap)) {
      // Keys never go below what was last popped, as in a simulation.
      heap_insert(&heap, nullptr, last_popped + 1 + std::rand() % 50);
    } else {
      int64_t key;
      heap_pop_min_data(&heap, &key);
      ASSERT_GE(key, last_popped);
      last_popped = key;
    }
    expect_heap_invariant(heap);
  }
}

TEST(HeapArray, KeyAtTheTopOfTheRangeStillOrders) {
  // INT64_MAX is also what stands past the last element; a real one must not be confused with it.
  heap_t heap;
  init_heap(&heap);
  heap_insert(&heap, tag(1), INT64_MAX);
  heap_insert(&heap, tag(2), 5);
  heap_insert(&heap, tag(3), INT64_MAX);
  heap_insert(&heap, tag(4), 7);
  EXPECT_EQ(pop_all(&heap), (std::vector<intptr_t>{2, 4, 3, 1}));  // worked through the sift rules by hand
}
