// The run loop's step over the event queue: pop the earliest event, set the time to it, make
// its node current and run its handler. Main thread only.
#pragma once

#include <cstdint>

#include "platform/pc/energy.h"
#include "platform/pc/event_queue.h"
#include "platform/pc/quil_state.h"
#include "types/dbg.h"

// When the queue holds an event, sets the time to the earliest one's and hands it on as
// queue_dispatch does; false, doing nothing, when the queue is empty. Inline, as it runs once
// per event; only the traced path (DBG_QUEUE) leaves it, to queue_dispatch_traced.
// `measured`: the step of a run that records its energy, which tells energy_event of each.
template <bool measured = false>
inline bool queue_run_next_event(event_queue_t* queue);

// Hands a popped event to its handler after making its node current, unless the node is off
// and the event is not forced. `traced`: whether DBG_QUEUE may be on; the step passes false
// once it has tested the mode itself.
template <bool traced = true>
inline void queue_dispatch(event_t* event);
// queue_dispatch with the pop's message first (DBG_QUEUE), for the popped key.
void queue_dispatch_traced(event_t* event, int64_t key);

// Heap sizes from which the records of the next events are fetched ahead: about where the
// records of the queued events (64 bytes each) outgrow a core's second-level cache.
inline constexpr int queue_prefetch_size = 8192;

// ---- inline definitions -----------------------------------------------------------------

template <bool traced>
[[gnu::always_inline]] inline void queue_dispatch(event_t* event) {
  // Dropped without cleanup: the node's clock still points at its latest tick event and may
  // mark it invalid later, so the record has to stay valid.
  if (!zir_state.moteOn[event->mote] && !event->force) return;
  zir_make_current(static_cast<uint16_t>(event->mote));
  if (traced) {
    // A signed 16-bit number while every node number fits one; a larger build's node numbers
    // go past it.
    if constexpr (ZIRNODES <= 32767) {
      dbg(DBG_QUEUE, "Setting ZIR_LOCAL_ADDRESS to %hi\n", static_cast<short>(event->mote));
    } else {
      dbg(DBG_QUEUE, "Setting ZIR_LOCAL_ADDRESS to %i\n", static_cast<int>(event->mote));
    }
  }
  event->handle(event, &zir_state);
}

template <bool measured>
[[gnu::always_inline]] inline bool queue_run_next_event(event_queue_t* queue) {
  queue_take_pending(queue);
  if (heap_is_empty(&queue->heap)) return false;
  int64_t key;
  event_t* event = static_cast<event_t*>(heap_pop_min_data(&queue->heap, &key));
  // In a large network the event records no longer stay in the cache, and each pop would
  // wait for the record it reads: the next three records are asked for while this event is
  // handled. A build for at most 1000 nodes never holds that many events.
  if constexpr (ZIRNODES > 1000) {
    if (queue->heap.size > queue_prefetch_size) heap_prefetch_front(&queue->heap);
  }
  if constexpr (measured) energy_event(event, key);
  zir_set_time(key);
  // One test of the modes for both of the queue's messages.
  if (dbg_active(DBG_QUEUE)) [[unlikely]] {
    queue_dispatch_traced(event, key);
  } else {
    queue_dispatch<false>(event);
  }
  return true;
}
