// The record allocator: numbered blocks of the reserved region, the number it never hands
// out, the order in which released blocks come back, the list shared between threads, and
// the general heap once the region is used up.
#include "platform/pc/events.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <set>
#include <vector>

#include "platform/pc/heap_array.h"

namespace {

uint32_t number_of(const void* p) { return static_cast<uint32_t>(event_record_offset(p) / event_record_max); }

bool all_zero(const void* p) {
  const char zeros[event_record_max] = {};
  return std::memcmp(p, zeros, event_record_max) == 0;
}

// Takes this thread's released blocks out of its list, so that a test knows what the next
// allocation can return; they are released again at the end.
struct EmptyOwnList {
  std::vector<void*> held;
  EmptyOwnList() {
    while (void* b = event_record_take_recycled()) held.push_back(b);
  }
  ~EmptyOwnList() {
    for (void* b : held) event_record_free(b);
  }
};

TEST(Events, RecordsAreZeroedNumberedBlocksOfTheRegion) {
  ASSERT_NE(event_record_region, nullptr);
  std::vector<void*> records;
  for (size_t size : {size_t{1}, sizeof(event_t), event_record_max}) {
    void* r = event_record_alloc(size);
    records.push_back(r);
    EXPECT_TRUE(event_record_numbered(r));
    EXPECT_EQ(event_record_offset(r) % event_record_max, 0u);
    EXPECT_LT(event_record_offset(r), event_record_region_bytes);
    EXPECT_EQ(event_record_by_number(number_of(r)), r);
    EXPECT_TRUE(all_zero(r));
    std::memset(r, 0xa5, event_record_max);  // dirty, for its next user
  }
  EXPECT_EQ(std::set<void*>(records.begin(), records.end()).size(), records.size());
  for (void* r : records) event_record_free(r);
  // Whatever comes back, a recycled block or a new one, comes zeroed.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(all_zero(event_record_alloc(sizeof(event_t))));
  // Neither an address inside a block nor outside the region is numbered.
  EXPECT_FALSE(event_record_numbered(static_cast<char*>(records[0]) + 8));
  EXPECT_FALSE(event_record_numbered(event_record_region - event_record_max));
  EXPECT_FALSE(event_record_numbered(event_record_region + event_record_region_bytes));
}

TEST(Events, ReleasedBlocksComeBackNewestFirst) {
  EmptyOwnList empty;
  void* a = event_record_alloc(8);
  void* b = event_record_alloc(8);
  void* c = event_record_alloc(8);
  for (void* r : {a, b, c}) event_record_free(r);
  std::vector<void*> again;
  for (int i = 0; i < 3; i++) again.push_back(event_record_alloc(8));
  if (PLEXA_SANITIZED) {
    // Never handed out twice, so that a use after release is still caught.
    for (void* r : again) EXPECT_TRUE(r != a && r != b && r != c);
  } else {
    EXPECT_EQ(again, (std::vector<void*>{c, b, a}));
  }
}

// A record beside its event is no block of its own: releasing it does nothing, and the
// event's cleanup gives back the one block.
TEST(Events, RecordBesideItsEventGoesWithIt) {
  EmptyOwnList empty;
  event_t* event = event_alloc();
  void* beside = event_record_beside(event, 12);
  EXPECT_EQ(beside, reinterpret_cast<char*>(event) + sizeof(event_t));
  event_record_free(beside);
  EXPECT_EQ(event_record_take_recycled(), nullptr);
  event->data = beside;
  event_total_cleanup(event);
  if (!PLEXA_SANITIZED) {
    EXPECT_EQ(event_record_take_recycled(), event);
    EXPECT_EQ(event_record_take_recycled(), nullptr);
  }
}

TEST(EventsDeathTest, RecordsLargerThanABlockAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(event_record_alloc(event_record_max + 1), "");
  EXPECT_DEATH(event_record_beside(event_alloc(), event_record_max - sizeof(event_t) + 1), "");
}

struct Handover {
  std::vector<void*> taken;
};

void* take_eleven(void* arg) {
  auto* h = static_cast<Handover*>(arg);
  for (int i = 0; i < 11; i++) h->taken.push_back(event_record_alloc(8));
  return nullptr;
}

// A thread keeps at most event_free_list_max released blocks; the rest go to the shared
// list, where a thread with none of its own takes them, newest first. The command thread
// allocates every queued command and the main thread releases it, so this is what keeps the
// main thread's list from growing without end.
TEST(Events, BlocksPastAThreadsListGoToTheSharedOne) {
  EmptyOwnList empty;
  std::vector<void*> blocks;
  for (int i = 0; i < event_free_list_max + 10; i++) blocks.push_back(event_record_alloc(8));
  for (void* b : blocks) event_record_free(b);
  EXPECT_EQ(event_free_list.count, PLEXA_SANITIZED ? 0 : event_free_list_max);

  Handover h;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, take_eleven, &h), 0);
  pthread_join(t, nullptr);
  std::set<void*> mine(blocks.begin(), blocks.end());
  if (PLEXA_SANITIZED) {
    for (void* r : h.taken) EXPECT_EQ(mine.count(r), 0u);
  } else {
    const std::vector<void*> last_ten(blocks.rbegin(), blocks.rbegin() + 10);
    EXPECT_EQ(std::vector<void*>(h.taken.begin(), h.taken.begin() + 10), last_ten);
    EXPECT_EQ(mine.count(h.taken[10]), 0u);  // the shared list had nothing more of ours
  }
  for (void* r : h.taken) event_record_free(r);
}

// Allocating until the region is used up: every number is handed out at most once, the
// reserved one never, and then the general heap takes over with blocks that are still
// aligned, zeroed and released like the others, but have no number, so the heap holds them
// in its wide form.
TEST(Events, ReservedNumberIsNeverHandedOutAndTheGeneralHeapTakesOver) {
  std::vector<bool> seen(size_t{1} << event_record_number_bits);
  std::vector<void*> numbered;
  void* beyond = nullptr;
  while (beyond == nullptr) {
    void* r = event_record_alloc(sizeof(event_t));
    if (!event_record_numbered(r)) {
      beyond = r;
      break;
    }
    const uint32_t n = number_of(r);
    ASSERT_NE(n, event_record_reserved_number);
    ASSERT_FALSE(seen[n]) << "number " << n << " handed out twice";
    seen[n] = true;
    numbered.push_back(r);
    ASSERT_LE(numbered.size(), size_t{event_record_reserved_number});
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(beyond) % event_record_max, 0u);
  EXPECT_TRUE(all_zero(beyond));

  heap_t heap;
  init_heap(&heap);
  heap_insert(&heap, numbered.back(), 7);
  EXPECT_NE(heap.words, nullptr);
  heap_insert(&heap, beyond, 5);
  EXPECT_EQ(heap.words, nullptr);
  EXPECT_EQ(heap_pop_min_data(&heap, nullptr), beyond);
  EXPECT_EQ(heap_pop_min_data(&heap, nullptr), numbered.back());

  event_record_free(beyond);
  for (void* r : numbered) event_record_free(r);
}

}  // namespace
