// The event heap in both of its forms: packed (event records, keys below 2^44) and wide
// (anything else), held to its invariant, to the order of a plain swapping heap, and to the
// growth messages.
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
using element = std::pair<int64_t, void*>;  // key, data

constexpr int64_t kPackedTop = (int64_t{1} << HEAP_KEY_BITS) - 1;

// The elements by position, read from either form, after checking the invariant: the size
// within the capacity, no key below its parent's, and in the packed form every word's record
// number one that the allocator hands out, decoded to its block.
std::vector<element> checked_elements(const heap_t& heap) {
  std::vector<element> out;
  EXPECT_GE(heap.size, 0);
  EXPECT_LE(heap.size, heap.private_size);
  EXPECT_EQ(heap.words == nullptr, heap.keys != nullptr && heap.data != nullptr);
  for (int i = 0; i < heap.size; i++) {
    if (heap.words != nullptr) {
      const uint64_t w = heap.words[i + 1];
      const auto number = static_cast<uint32_t>(w & HEAP_NUMBER_MASK);
      EXPECT_NE(number, event_record_reserved_number) << "position " << i;
      void* record = event_record_by_number(number);
      EXPECT_TRUE(event_record_numbered(record));
      out.push_back({static_cast<int64_t>(w >> HEAP_NUMBER_BITS), record});
    } else {
      out.push_back({heap.keys[i + 1], heap.data[i + 1]});
    }
    EXPECT_EQ(out.back().first, heap_key_at(&heap, i));
    if (i > 0 && out[(i - 1) / 2].first > out[i].first) {
      ADD_FAILURE() << "position " << i << " is below its parent";
      break;
    }
  }
  return out;
}

void* tag(intptr_t v) { return reinterpret_cast<void*>(v); }

// What the elements are: event records, which the heap keeps packed, or pointers that are
// not records, which make it wide. data(i) is the i-th element of a test.
struct Kind {
  const char* name;
  bool packed;
  std::vector<void*> records;
  void* data(size_t i) {
    if (!packed) return tag(static_cast<intptr_t>(i) + 1);
    while (records.size() <= i) records.push_back(event_record_alloc(sizeof(event_t)));
    return records[i];
  }
  ~Kind() {
    for (void* r : records) event_record_free(r);
  }
};

std::vector<size_t> pop_all(heap_t* heap, Kind& kind) {
  std::vector<size_t> order;
  while (!heap_is_empty(heap)) {
    void* data = heap_pop_min_data(heap, nullptr);
    size_t i = 0;
    while (kind.data(i) != data) i++;
    order.push_back(i);
  }
  return order;
}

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
  element pop() {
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
  const std::vector<element>& elements() const { return a_; }
  const std::string& messages() const { return messages_; }

 private:
  std::vector<element> a_;
  int capacity_ = STARTING_SIZE;
  std::string messages_;
};

struct HeapArray : testing::Test {
  void TearDown() override { dbg_modes = 0; }
  static std::vector<Kind> kinds() {
    std::vector<Kind> k(2);
    k[0].name = "event records";
    k[0].packed = true;
    k[1].name = "other pointers";
    k[1].packed = false;
    return k;
  }
};
}  // namespace

TEST_F(HeapArray, NewHeapIsEmpty) {
  heap_t heap;
  init_heap(&heap);
  EXPECT_TRUE(heap_is_empty(&heap));
  EXPECT_EQ(heap_get_min_key(&heap), -1);
  EXPECT_EQ(heap.private_size, 511);
  EXPECT_EQ(heap_pop_min_data(&heap, nullptr), nullptr);
}

TEST_F(HeapArray, EqualKeysPopFirstThenInReverse) {
  const struct {
    int count;
    int64_t key;
    std::vector<size_t> order;
  } cases[] = {{3, 77, {0, 2, 1}}, {4, 77, {0, 3, 2, 1}}, {4, 0, {0, 3, 2, 1}}, {4, kPackedTop, {0, 3, 2, 1}}};
  for (Kind& kind : kinds()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << kind.name << ", " << c.count << " at " << c.key);
      heap_t heap;
      init_heap(&heap);
      for (int i = 0; i < c.count; i++) heap_insert(&heap, kind.data(i), c.key);
      checked_elements(heap);
      EXPECT_EQ(heap.words != nullptr, kind.packed);
      EXPECT_EQ(pop_all(&heap, kind), c.order);
    }
  }
}

TEST_F(HeapArray, DistinctKeysPopInOrderAndReportTheirKey) {
  for (Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    heap_t heap;
    init_heap(&heap);
    const int64_t keys[] = {50, 10, 40, 20, 30};
    for (size_t i = 0; i < 5; i++) heap_insert(&heap, kind.data(i), keys[i]);
    EXPECT_EQ(heap_get_min_key(&heap), 10);
    EXPECT_EQ(heap_peek_min_data(&heap), kind.data(1));
    int64_t key = 0;
    EXPECT_EQ(heap_pop_min_data(&heap, &key), kind.data(1));
    EXPECT_EQ(key, 10);
    EXPECT_EQ(pop_all(&heap, kind), (std::vector<size_t>{3, 4, 2, 0}));
  }
}

TEST_F(HeapArray, GrowsTo1023And2047WithItsMessage) {
  for (Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    dbg_modes = DBG_SIM;
    zir_set_current_node(0);  // the message's prefix; other tests leave another node current
    heap_t heap;
    init_heap(&heap);
    std::string out = capture_stdout([&] {
      for (int i = 0; i < 511; i++) heap_insert(&heap, kind.data(i), 1000 - i);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(capture_stdout([&] { heap_insert(&heap, kind.data(511), 5); }), "0: Resized heap from 511 to 1023.\n");
    EXPECT_EQ(heap.private_size, 1023);
    out = capture_stdout([&] {
      for (int i = 512; i < 1024; i++) heap_insert(&heap, kind.data(i), i);
    });
    EXPECT_EQ(out, "0: Resized heap from 1023 to 2047.\n");
    EXPECT_EQ(heap.size, 1024);
    EXPECT_EQ(heap.words != nullptr, kind.packed);
    std::vector<element> all = checked_elements(heap);
    std::multiset<element> expected, got(all.begin(), all.end());
    for (int i = 0; i < 511; i++) expected.insert({1000 - i, kind.data(i)});
    expected.insert({5, kind.data(511)});
    for (int i = 512; i < 1024; i++) expected.insert({i, kind.data(i)});
    EXPECT_EQ(got, expected);  // growth lost or changed nothing
  }
}

// Keys never go below what was last popped, as in a simulation. After every step the heap
// holds exactly what the swapping heap holds, element for element.
TEST_F(HeapArray, RandomInsertsAndPopsKeepTheInvariant) {
  for (Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    heap_t heap;
    init_heap(&heap);
    ReferenceHeap ref;
    std::mt19937 rng(7);
    int64_t last_popped = -1;
    size_t next = 0;
    for (int step = 0; step < 10000; step++) {
      if (rng() % 3 != 0 || heap_is_empty(&heap)) {
        const int64_t key = last_popped + 1 + static_cast<int64_t>(rng() % 50);
        heap_insert(&heap, kind.data(next), key);
        ref.insert(kind.data(next), key);
        next++;
      } else {
        int64_t key;
        void* data = heap_pop_min_data(&heap, &key);
        ASSERT_EQ(element(key, data), ref.pop());
        last_popped = key;
      }
      ASSERT_EQ(checked_elements(heap), ref.elements()) << "step " << step;
    }
    EXPECT_EQ(heap.words != nullptr, kind.packed);
  }
}

// Keys at the ends of each form's range, and data that only looks like a record: the order
// holds, and the form is the one expected. Element i is inserted with keys[i].
TEST_F(HeapArray, KeyAndDataEdges) {
  const int64_t top = INT64_MAX;
  const struct {
    const char* name;
    std::vector<int64_t> keys;
    int inside_record = -1;  // this element is an address inside a record, not a record
    std::vector<size_t> order;
    bool packed;
  } cases[] = {
      {"largest packed key, ties among them", {kPackedTop, 5, kPackedTop, 7, 0}, -1, {4, 1, 3, 2, 0}, true},
      {"2^44 turns the heap wide", {kPackedTop, kPackedTop + 1, 3, kPackedTop}, -1, {2, 0, 3, 1}, false},
      {"INT64_MAX, which also stands past the last element", {top, 5, top, 7}, -1, {1, 3, 2, 0}, false},
      {"negative keys", {3, -1, INT64_MIN, 0}, -1, {2, 1, 3, 0}, false},
      {"an address inside a record", {9, 4, 6}, 1, {1, 2, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kind records{"event records", true, {}};
    heap_t heap;
    init_heap(&heap);
    std::vector<void*> data;
    for (size_t i = 0; i < c.keys.size(); i++) {
      data.push_back(static_cast<int>(i) == c.inside_record ? static_cast<char*>(records.data(i)) + 8 : records.data(i));
      heap_insert(&heap, data[i], c.keys[i]);
    }
    checked_elements(heap);
    EXPECT_EQ(heap.words != nullptr, c.packed);
    std::vector<size_t> order;
    while (!heap_is_empty(&heap)) {
      int64_t key;
      void* d = heap_pop_min_data(&heap, &key);
      size_t i = 0;
      while (i < data.size() && data[i] != d) i++;
      ASSERT_LT(i, data.size());
      EXPECT_EQ(key, c.keys[i]);
      order.push_back(i);
    }
    EXPECT_EQ(order, c.order);
  }
}

// The heap against the reference over long runs of inserts and pops with many equal keys:
// the size swings between low and peak, and now and then a key from `rare` is inserted.
// The elements are event records, reused once popped, as in a run; with `foreign`, one
// insert in 500 is a pointer that is not a record. Every pop must give the same event and
// key, every peek the same key, every growth the same message; and the heap must still be
// packed exactly when nothing forced it wide.
TEST_F(HeapArray, PopsExactlyAsTheSwappingHeapDoes) {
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
          // At each turn the two hold the same elements at the same positions.
          failed = failed || checked_elements(heap) != ref.elements();
        }
      }
    });
    ASSERT_FALSE(failed) << "first difference within the phase that ended after " << next_tag - 1 << " inserts";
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
