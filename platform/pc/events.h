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
void* event_record_alloc(size_t size);
void event_record_free(void* record);
inline event_t* event_alloc() { return static_cast<event_t*>(event_record_alloc(sizeof(event_t))); }
// A small data record inside its event's block, after the event; released with the event.
void* event_record_beside(event_t* event, size_t size);
// The same blocks left as they were, for a creator that writes every byte of its record (no
// padding left unwritten) and would only overwrite the zeroes.
void* event_record_alloc_unzeroed(size_t size);
