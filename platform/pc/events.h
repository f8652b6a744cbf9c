// The event record of the one simulation queue and the cleanups a handler may run.
// Records are allocated one at a time; whoever pops an event owns it.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Every event record and every small data record (at most event_record_max bytes) comes
// from event_record_alloc zeroed and goes back through event_record_free, from any thread.
inline constexpr size_t event_record_max = 64;

// Records are blocks of one reserved region, so a record is also known by its number there
// (20 bits), which is what the heap stores in place of a pointer. Blocks past the region, if
// a run ever needs them, come from the general heap and have no number.
inline constexpr int event_record_number_bits = 20;
extern char* const event_record_region;
inline constexpr uintptr_t event_record_region_bytes = (uintptr_t{1} << event_record_number_bits) * event_record_max;
// Where p lies from the region's start. p is the start of a block of the region exactly when
// none of the offset's bits in event_record_misfit_bits is set; its number is then
// offset / event_record_max.
inline uintptr_t event_record_offset(const void* p) {
  return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(event_record_region);
}
inline constexpr uintptr_t event_record_misfit_bits = ~(event_record_region_bytes - event_record_max);
inline bool event_record_numbered(const void* p) { return (event_record_offset(p) & event_record_misfit_bits) == 0; }
inline void* event_record_by_number(uint32_t number) { return event_record_region + size_t{number} * event_record_max; }
void* event_record_alloc(size_t size);
void event_record_free(void* record);

// Released blocks wait on a list of the thread that released them, and that thread's next
// allocations take them back, newest first. The two inline steps below are the whole cost
// of a recycled record. Sanitizer builds never reuse a block: the list stays empty.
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
struct event_free_block {
  event_free_block* next;
};
struct event_free_list_t {
  event_free_block* head = nullptr;
  int count = 0;
};
// constinit: a plain TLS access, never a call through the thread-local wrapper.
extern constinit thread_local event_free_list_t event_free_list;
inline constexpr int event_free_list_max = 4096;
// A block released earlier on this thread, or null when there is none (the caller then
// goes to event_record_alloc).
inline void* event_record_take_recycled() {
  event_free_block* b = event_free_list.head;
  if (b != nullptr) {
    event_free_list.head = b->next;
    event_free_list.count--;
  }
  return b;
}
// Keeps a whole released block on this thread's list; false, doing nothing, when the list is
// full (the caller then goes to event_record_free).
inline bool event_record_keep_recycled(void* record) {
  if (!PLEXA_RECYCLE_RECORDS || event_free_list.count == event_free_list_max) return false;
  auto* b = static_cast<event_free_block*>(record);
  b->next = event_free_list.head;
  event_free_list.head = b;
  event_free_list.count++;
  return true;
}
inline event_t* event_alloc() { return static_cast<event_t*>(event_record_alloc(sizeof(event_t))); }
// A small data record inside its event's block, after the event; released with the event.
void* event_record_beside(event_t* event, size_t size);
// The same blocks left as they were, for a creator that writes every byte of its record (no
// padding left unwritten) and would only overwrite the zeroes.
void* event_record_alloc_unzeroed(size_t size);
