// The single time-ordered event queue of the run. The main thread pops, and inserts almost
// every event itself, on the heap directly; other threads (the command reader) insert into an
// inbox under the queue's lock, which the main thread moves into the heap at its next look at
// the queue, so an insertion from another thread is seen at once.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/pc/events.h"
#include "platform/pc/heap_array.h"

struct event_queue_t {
  heap_t heap;           // the main thread's alone
  pthread_mutex_t lock;  // guards the inbox; never held while a handler runs. Order: locks.h
};

// Makes the calling thread the queue's owner, the one that pops.
void queue_init(event_queue_t* queue);
inline void queue_insert_event(event_queue_t* queue, event_t* event);  // any thread
// The rest is for the owner.
inline int queue_is_empty(event_queue_t* queue);
inline int64_t queue_peek_event_time(event_queue_t* queue);  // -1 when empty
// Blocks while the queue is empty, until some thread inserts an event. Output is flushed
// first: an idle run must not hold back what it has printed.
void queue_wait_for_event(event_queue_t* queue);

// Not what a run calls: the run loop takes every event through queue_run_next_event
// (event_queue_run.h), which pops, sets the time and dispatches in one inline step with the
// same messages. These two are that step in the pieces the queue's users know (the pop with
// its message; the pop, the drop rule and the handler), built from the same parts.
event_t* queue_pop_event(event_queue_t* queue);
void queue_handle_next_event(event_queue_t* queue);

// The owner's insertion when it needs no out-of-line step (a packed element, room in the
// heap); false, doing nothing, otherwise, and queue_insert_event does it.
inline bool queue_insert_event_inline(event_queue_t* queue, event_t* event);

// ---- inline definitions -----------------------------------------------------------------

// constinit: no dynamic initialisation, so every use is a plain TLS load, never a call
// through the thread-local wrapper (which UBSan reports as a null load after inlining).
extern constinit thread_local bool queue_owner_thread;  // true on the thread that ran queue_init
extern std::atomic<bool> queue_inbox_pending;           // the inbox holds events
void queue_post_from_other_thread(event_queue_t* queue, event_t* event);
void queue_take_inbox(event_queue_t* queue);

inline void queue_take_pending(event_queue_t* queue) {
  if (queue_inbox_pending.load(std::memory_order_acquire)) queue_take_inbox(queue);
}

inline void queue_insert_event(event_queue_t* queue, event_t* event) {
  if (queue_owner_thread) {
    heap_insert(&queue->heap, event, event->time);
  } else {
    queue_post_from_other_thread(queue, event);
  }
}

inline bool queue_insert_event_inline(event_queue_t* queue, event_t* event) {
  return queue_owner_thread && heap_insert_packed(&queue->heap, event, event->time);
}

inline int queue_is_empty(event_queue_t* queue) {
  queue_take_pending(queue);
  return queue->heap.size == 0;
}

inline int64_t queue_peek_event_time(event_queue_t* queue) {
  queue_take_pending(queue);
  return heap_get_min_key(&queue->heap);
}
