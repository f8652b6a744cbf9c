// Event records, their cleanups, and the recycling of small records.
#include "platform/pc/events.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "types/dbg.h"

void event_cleanup(event_t* fevent) { fevent->cleanup(fevent); }

void event_default_cleanup(event_t* event) { event_record_free(event->data); }

// Every clock tick allocates an event and its data and frees an invalidated pair, so the
// records are recycled through a per-thread free list of fixed-size blocks instead of the
// general heap. Each event still has a record of its own (a clock tick's data record shares
// its event's block: one cache line where the pair would take two). Records freed on the main thread
// (all of them, commands included) stay with it. Sanitizer builds use the general heap so
// that a use after release is still caught.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLEXA_RECYCLE_RECORDS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLEXA_RECYCLE_RECORDS 0
#endif
#endif
#ifndef PLEXA_RECYCLE_RECORDS
#define PLEXA_RECYCLE_RECORDS 1
#endif

namespace {
struct free_record {
  free_record* next;
};
thread_local free_record* free_records;
// Records allocated on one thread and freed on another (every queued command: the command
// thread allocates, the main thread frees) would pile up in the freeing thread's list
// without end, so past this many a record goes back to the heap.
constexpr int free_records_max = 4096;
thread_local int free_record_count;
}  // namespace

// Blocks are aligned to their size, so a record that lives inside its event's block
// (event_record_beside) is told apart by its address alone and goes with the event.
static bool owns_block(const void* record) {
  return (reinterpret_cast<uintptr_t>(record) & (event_record_max - 1)) == 0;
}

void* event_record_alloc_unzeroed(size_t size) {
  if (size > event_record_max) std::abort();  // every record takes one block of that size
  if (PLEXA_RECYCLE_RECORDS && free_records != nullptr) {
    free_record* r = free_records;
    free_records = r->next;
    free_record_count--;
    return r;
  }
  return std::aligned_alloc(event_record_max, event_record_max);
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
  if (!PLEXA_RECYCLE_RECORDS || free_record_count == free_records_max) {
    std::free(record);
    return;
  }
  free_record* r = static_cast<free_record*>(record);
  r->next = free_records;
  free_records = r;
  free_record_count++;
}

void event_total_cleanup(event_t* event) {
  void* data = event->data;
  event_record_free(data);
  dbg(DBG_MEM, "freeing event data: 0x%lx\n", reinterpret_cast<uintptr_t>(data));
  event->data = nullptr;
  event_record_free(event);
  dbg(DBG_MEM, "freeing event: 0x%lx\n", reinterpret_cast<uintptr_t>(event));
}
