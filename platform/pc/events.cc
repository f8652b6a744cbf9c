// Event records, their cleanups, and the recycling of small records.
#include "platform/pc/events.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "types/dbg.h"

void event_cleanup(event_t* fevent) { fevent->cleanup(fevent); }

void event_default_cleanup(event_t* event) { event_record_free(event->data); }

// Every clock tick allocates an event and frees an invalidated one, so records are recycled
// through a per-thread free list of fixed-size blocks instead of the general heap. Each event
// still has a record of its own (a clock tick's data record shares its event's block: one
// cache line where the pair would take two). The blocks are carved from one reserved region
// (address space only: a page costs memory once a record is first put there), so that the
// heap can hold a record's number instead of a pointer. Sanitizer builds never reuse a block
// (see events.h), and poison a released one, so that a use after release is still caught.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PLEXA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define PLEXA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef PLEXA_POISON
#define PLEXA_POISON(p, n) ((void)(p), (void)(n))
#endif

namespace {
// Reserved before main, so it is in place before any thread allocates. If the reservation
// fails, every block comes from the general heap (and the heap keeps pointers).
char* reserve_region() {
  void* p = mmap(nullptr, event_record_region_bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}
}  // namespace

char* const event_record_region = reserve_region();
constinit thread_local event_free_list_t event_free_list;

namespace {
std::atomic<size_t> region_blocks_used;

using free_record = event_free_block;
// Records allocated on one thread and freed on another (every queued command: the command
// thread allocates, the main thread frees) would pile up in the freeing thread's list
// without end. Past event_free_list_max, a thread hands its released blocks to a shared
// list, where a thread whose own list is empty takes them back.
std::mutex shared_lock;
free_record* shared_records;  // guarded by shared_lock
std::atomic<int> shared_count;

[[gnu::noinline]] void* take_shared_or_new() {
  if (PLEXA_RECYCLE_RECORDS && shared_count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> hold(shared_lock);
    if (free_record* r = shared_records) {
      shared_records = r->next;
      shared_count.fetch_sub(1, std::memory_order_relaxed);
      return r;
    }
  }
  if (event_record_region != nullptr) {
    size_t n = region_blocks_used.fetch_add(1, std::memory_order_relaxed);
    // The last number, all ones, is never handed out: the heap's compare relies on it.
    if (n < (size_t{1} << event_record_number_bits) - 1) return event_record_by_number(static_cast<uint32_t>(n));
  }
  return std::aligned_alloc(event_record_max, event_record_max);
}

[[gnu::noinline]] void give_shared_or_free(void* record) {
  if (!event_record_numbered(record)) {
    std::free(record);
    return;
  }
  if (!PLEXA_RECYCLE_RECORDS) {
    PLEXA_POISON(record, event_record_max);
    return;
  }
  std::lock_guard<std::mutex> hold(shared_lock);
  free_record* r = static_cast<free_record*>(record);
  r->next = shared_records;
  shared_records = r;
  shared_count.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// Blocks are aligned to their size, so a record that lives inside its event's block
// (event_record_beside) is told apart by its address alone and goes with the event.
static bool owns_block(const void* record) {
  return (reinterpret_cast<uintptr_t>(record) & (event_record_max - 1)) == 0;
}

void* event_record_alloc_unzeroed(size_t size) {
  if (size > event_record_max) std::abort();  // every record takes one block of that size
  if (void* r = event_record_take_recycled()) return r;
  return take_shared_or_new();
}

void* event_record_alloc(size_t size) {
  void* r = event_record_alloc_unzeroed(size);
  std::memset(r, 0, event_record_max);
  return r;
}

void* event_record_beside(event_t* event, size_t size) {
  if (sizeof(event_t) + size > event_record_max) std::abort();
  return reinterpret_cast<char*>(event) + sizeof(event_t);
}

void event_record_free(void* record) {
  if (record == nullptr || !owns_block(record)) return;
  if (!event_record_keep_recycled(record)) give_shared_or_free(record);
}

namespace {
[[gnu::noinline]] void total_cleanup_traced(event_t* event) {
  void* data = event->data;
  event_record_free(data);
  dbg(DBG_MEM, "freeing event data: 0x%lx\n", reinterpret_cast<uintptr_t>(data));
  event->data = nullptr;
  event_record_free(event);
  dbg(DBG_MEM, "freeing event: 0x%lx\n", reinterpret_cast<uintptr_t>(event));
}
}  // namespace

// Run for every discarded clock tick. Its data lives inside its block, so unless memory is
// traced the cleanup only puts the block back, with no call.
void event_total_cleanup(event_t* event) {
  void* data = event->data;
  if (dbg_active(DBG_MEM) || (data != nullptr && owns_block(data))) [[unlikely]] return total_cleanup_traced(event);
  event->data = nullptr;
  if (!event_record_keep_recycled(event)) give_shared_or_free(event);
}
