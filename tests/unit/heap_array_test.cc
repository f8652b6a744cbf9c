#include "platform/pc/heap_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/pc/dbg.h"
#include "platform/pc/events.h"
#include "platform/pc/quil_state.h"
#include "tests/support/capture.h"

namespace {
// No element's key is below its parent's, and the size never exceeds the capacity.
void expect_heap_invariant(const heap_t& heap) {
  ASSERT_LE(heap.size, heap.private_size);
  for (int i = 1; i < heap.size; i++) ASSERT_LE(heap_key_at(&heap, (i - 1) / 2), heap_key_at(&heap, i)) << "index " << i;
}

std::vector<intptr_t> pop_all(heap_t* heap) {
  std::vector<intptr_t> order;
  while (!heap_is_empty(heap)) order.push_back(reinterpret_cast<intptr_t>(heap_pop_min_data(heap, nullptr)));
  return order;
}

void* tag(intptr_t v) { return reinterpret_cast<void*>(v); }

// The heap's rules written the plain way: whole elements swapped one level at a time.
class ReferenceHeap {
 public:
  void insert(void* data, int64_t key) {
    if (size() == capacity_) {
      int grown = 2 * capacity_ + 1;
      messages_ += "0: Resized heap from " + std::to_string(capacity_) + " to " + std::to_string(grown) + ".\n";
      capacity_ = grown;
    }
    a_.push_back({key, data});
    size_t i = a_.size() - 1;
    while (i > 0 && a_[(i - 1) / 2].first > a_[i].first) {  // stops at a smaller or equal parent
      std::swap(a_[i], a_[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
  }
  std::pair<int64_t, void*> pop() {
    auto root = a_[0];
    a_[0] = a_.back();
    a_.pop_back();
    size_t i = 0;
    for (;;) {
      size_t left = 2 * i + 1, right = left + 1, child;
      if (right < a_.size()) {
        child = a_[left].first < a_[right].first ? left : right;  // a tie takes the right
      } else if (left < a_.size()) {
        child = left;
      } else {
        break;
      }
      if (!(a_[child].first < a_[i].first)) break;
      std::swap(a_[i], a_[child]);
      i = child;
      if (child == left && right >= a_.size()) break;
    }
    return root;
  }
  int size() const { return static_cast<int>(a_.size()); }
  int64_t min_key() const { return a_.empty() ? -1 : a_[0].first; }
  const std::string& messages() const { return messages_; }

 private:
  std::vector<std::pair<int64_t, void*>> a_;
  int capacity_ = STARTING_SIZE;
  std::string messages_;
};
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
  zir_set_current_node(0);  // the message's prefix; other tests leave another node current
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
  dbg_modes = 0;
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

// The heap against the reference over long runs of inserts and pops with many equal keys:
// the size swings between low and peak, and now and then a key from `rare` is inserted.
// The elements are event records, reused once popped, as in a run; with `foreign`, one
// insert in 500 is a pointer that is not a record. Every pop must give the same event and
// key, every peek the same key, every growth the same message; and the heap must still be
// packed exactly when nothing forced it wide.
TEST(HeapArray, PopsExactlyAsTheSwappingHeapDoes) {
  const int64_t kPackedTop = (int64_t{1} << 44) - 1;
  const struct {
    const char* name;
    int64_t low_key, high_key;  // common keys are drawn from this small range
    std::vector<int64_t> rare;  // inserted with probability 1/500
    int low, peak, swings;
    bool foreign;
    bool ends_packed;
  } cases[] = {
      {"ties, growth to 4095", 0, 7, {}, 50, 3000, 3, false, true},
      {"largest packed key", kPackedTop - 3, kPackedTop, {}, 0, 600, 2, false, true},
      {"keys straddling 2^44", kPackedTop - 3, kPackedTop + 4, {}, 10, 1200, 2, false, false},
      {"rare out-of-range keys", 100, 104, {-1, -7, INT64_MIN, INT64_MAX, kPackedTop + 1, kPackedTop}, 20, 2100, 3, false, false},
      {"negative keys only", -6, -1, {}, 5, 700, 2, false, false},
      {"pointers that are not records", 0, 5, {}, 10, 1500, 2, true, false},
      // More live events than there are record numbers: the later records have none.
      {"growth beyond 2^20 events", 0, 3, {}, 0, (1 << 20) + 5, 1, false, false},
  };
  dbg_modes = DBG_SIM;
  zir_set_current_node(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<int64_t> common(c.low_key, c.high_key);
    heap_t heap;
    init_heap(&heap);
    ReferenceHeap ref;
    intptr_t next_tag = 1;
    std::vector<void*> spare;  // popped records, inserted again before new ones are taken
    std::set<void*> foreign;
    auto next_data = [&]() -> void* {
      if (c.foreign && rng() % 500 == 0) return *foreign.insert(tag(next_tag * 0x9E3779B97F4A7C15LL)).first;
      if (spare.empty()) return event_record_alloc(sizeof(event_t));
      void* r = spare.back();
      spare.pop_back();
      return r;
    };
    bool failed = false;
    std::string out = capture_stdout([&] {
      for (int swing = 0; swing < c.swings && !failed; swing++) {
        for (bool filling : {true, false}) {
          while (!failed && (filling ? ref.size() < c.peak : ref.size() > c.low)) {
            // Mostly moving towards the target, with pops and inserts mixed in.
            bool insert = ref.size() == 0 || (rng() % 4 != 0) == filling;
            if (insert) {
              int64_t key = c.rare.empty() || rng() % 500 != 0 ? common(rng) : c.rare[rng() % c.rare.size()];
              void* data = next_data();
              next_tag++;
              heap_insert(&heap, data, key);
              ref.insert(data, key);
            } else {
              int64_t key = 0;
              failed = heap_get_min_key(&heap) != ref.min_key();
              void* data = heap_pop_min_data(&heap, &key);
              auto expected = ref.pop();
              failed = failed || data != expected.second || key != expected.first;
              if (foreign.count(data) == 0) spare.push_back(data);
            }
            failed = failed || heap.size != ref.size();
          }
        }
      }
    });
    ASSERT_FALSE(failed) << "first difference after " << next_tag - 1 << " inserts";
    EXPECT_EQ(out, ref.messages());
    EXPECT_EQ(heap.words != nullptr, c.ends_packed);
    while (ref.size() > 0) {
      int64_t key = 0;
      void* data = heap_pop_min_data(&heap, &key);
      auto expected = ref.pop();
      ASSERT_EQ(data, expected.second);
      ASSERT_EQ(key, expected.first);
      if (foreign.count(data) == 0) spare.push_back(data);
    }
    for (void* r : spare) event_record_free(r);  // for the tests that follow
    EXPECT_EQ(heap_get_min_key(&heap), -1);
    EXPECT_EQ(heap_pop_min_data(&heap, nullptr), nullptr);
  }
  dbg_modes = 0;
}
