// The event record of the one simulation queue, the cleanups a handler may run, and the
// allocator that every event and small data record comes from. Records are allocated and
// released on any thread; whoever pops an event owns it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pc/sanitized.h"

struct ZIR_state_t;

struct event_t {
  int64_t time;   // heap key, read once when the event is inserted
  int32_t mote;   // node the event belongs to, below ZIRNODES
  int32_t force;  // nonzero: handled even while the node is off
  void* data;     // payload of the event's kind, owned by the event
  void (*handle)(event_t* event, ZIR_state_t* state);
  void (*cleanup)(event_t* event);
};

void event_cleanup(event_t* fevent);
void event_default_cleanup(event_t* event);  // releases data only
void event_total_cleanup(event_t* event);    // releases data and the record, with two messages

// The record allocator, and what the heap (heap_array.h) and the cleanups rely on:
// - A record is one block of event_record_max bytes, aligned to that size. An address inside
//   a block but not at its start is a record placed beside its event (event_record_beside):
//   releasing it does nothing, it goes with the event's block.
// - Blocks are carved from one reserved region of 2^event_record_number_bits blocks, so a
//   block there is also known by its number, its offset / event_record_max, which is what the
//   heap stores in place of a pointer.
// - The last number, event_record_reserved_number (every number bit set), is never handed
//   out: the heap's one-compare ordering of packed words holds only without it.
// - Once the region is used up, or if it could not be reserved, blocks come from the general
//   heap and have no number (event_record_numbered is false); the heap then holds pointers.
// - A released block goes to a list of the releasing thread, whose next allocations take it
//   back, newest first. Past event_free_list_max blocks a thread gives them to one list shared
//   by all threads, which a thread with an empty list of its own takes from, newest first,
//   before it carves a new block. Sanitizer builds never hand a block out twice.
inline constexpr size_t event_record_max = 64;
inline constexpr int event_record_number_bits = 20;
inline constexpr uint32_t event_record_reserved_number = (uint32_t{1} << event_record_number_bits) - 1;
inline constexpr uintptr_t event_record_region_bytes = (uintptr_t{1} << event_record_number_bits) * event_record_max;
// p is the start of a block of the region exactly when its offset has none of these bits set.
inline constexpr uintptr_t event_record_misfit_bits = ~(event_record_region_bytes - event_record_max);
inline constexpr int event_free_list_max = 4096;
static_assert(sizeof(event_t) <= event_record_max);
static_assert((event_record_max & (event_record_max - 1)) == 0, "ownership is read from the low address bits");
static_assert(event_record_number_bits < 32, "a number, the reserved one included, fits a uint32_t");

extern char* const event_record_region;  // null when the reservation failed

void* event_record_alloc(size_t size);           // zeroed; a size above event_record_max aborts
void* event_record_alloc_unzeroed(size_t size);  // as it was: for a creator that writes every byte
void event_record_free(void* record);            // null, or an address inside a block: nothing
inline event_t* event_alloc();
// A small data record inside its event's block, after the event; released with the event.
void* event_record_beside(event_t* event, size_t size);
// An event of the current node at `time`, forced so that it is always released (its handler
// looks at whether the node is on), with a data record of `size` bytes beside it (no data for
// 0) and event_total_cleanup. The caller fills the data in and inserts the event.
event_t* event_node_alloc(int64_t time, void (*handle)(event_t* event, ZIR_state_t* state), size_t size);

inline uintptr_t event_record_offset(const void* p);  // from the region's start
inline bool event_record_numbered(const void* p);
inline void* event_record_by_number(uint32_t number);

// The two steps of a recycled block, inline for the clock's path: a block released earlier on
// this thread, or null (the caller then allocates); and keeping a released whole block on
// this thread's list, false when the list is full or the build is sanitized (the caller then
// releases it).
inline void* event_record_take_recycled();
inline bool event_record_keep_recycled(void* record);

// ---- inline definitions -----------------------------------------------------------------

struct event_free_block {
  event_free_block* next;
};
struct event_free_list_t {
  event_free_block* head = nullptr;
  int count = 0;
};
// constinit for the reason queue_owner_thread is (event_queue.h).
extern constinit thread_local event_free_list_t event_free_list;

inline uintptr_t event_record_offset(const void* p) {
  return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(event_record_region);
}

inline bool event_record_numbered(const void* p) { return (event_record_offset(p) & event_record_misfit_bits) == 0; }

inline void* event_record_by_number(uint32_t number) { return event_record_region + size_t{number} * event_record_max; }

inline void* event_record_take_recycled() {
  event_free_block* b = event_free_list.head;
  if (b != nullptr) {
    event_free_list.head = b->next;
    event_free_list.count--;
  }
  return b;
}

inline bool event_record_keep_recycled(void* record) {
  if (PLEXA_SANITIZED || event_free_list.count == event_free_list_max) return false;
  auto* b = static_cast<event_free_block*>(record);
  b->next = event_free_list.head;
  event_free_list.head = b;
  event_free_list.count++;
  return true;
}

inline event_t* event_alloc() { return static_cast<event_t*>(event_record_alloc(sizeof(event_t))); }
