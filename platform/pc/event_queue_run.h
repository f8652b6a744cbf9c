// The run loop's step over the event queue: pop the earliest event, set the time to it and
// hand the event to its handler. Inline, as it runs once per event; only the traced path
// (DBG_QUEUE) leaves it.
#pragma once

#include <cstdint>

#include "platform/pc/event_queue.h"
#include "platform/pc/hardware.h"
#include "platform/pc/quil_state.h"
#include "types/dbg.h"

// The next event's record is read at the next pop; its line can arrive while this one runs.
// Always inlined: as a function of its own it would have no effect the compiler counts, and
// calls to it would be dropped.
[[gnu::always_inline]] inline void queue_prefetch_next(event_queue_t* queue) {
  if (!heap_is_empty(&queue->heap)) __builtin_prefetch(heap_peek_min_data(&queue->heap));
}

// Hands a popped event to its handler, unless its node is off and the event is not forced.
// Dropped without cleanup: the node's clock still points at its latest tick event and may
// mark it invalid later, so the record has to stay valid.
// `traced`: whether DBG_QUEUE may be on; the loop has just tested it when it passes false.
template <bool traced = true>
[[gnu::always_inline]] inline void queue_dispatch(event_t* event) {
  if (!zir_state.moteOn[event->mote] && !event->force) return;
  zir_set_current_node(static_cast<int16_t>(event->mote));
  if (traced) dbg(DBG_QUEUE, "Setting ZIR_LOCAL_ADDRESS to %hi\n", static_cast<short>(event->mote));
  __kolt_atomic_t atomic = __kolt_atomic_start();
  ZIR_LOCAL_ADDRESS = static_cast<uint16_t>(event->mote);
  __kolt_atomic_end(atomic);
  event->handle(event, &zir_state);
}

// The popped event with both of the queue's messages (DBG_QUEUE).
void queue_dispatch_traced(event_t* event, int64_t key);

// When the queue holds an event, sets the time to the earliest one's and handles it as
// queue_handle_next_event does; false, doing nothing, when it is empty.
[[gnu::always_inline]] inline bool queue_run_next_event(event_queue_t* queue) {
  queue_take_pending(queue);
  if (heap_is_empty(&queue->heap)) return false;
  int64_t key;
  event_t* event = static_cast<event_t*>(heap_pop_min_data(&queue->heap, &key));
  zir_set_time(key);
  queue_prefetch_next(queue);
  // One test of the modes for both of the queue's messages, so an untraced run pays one.
  if (dbg_active(DBG_QUEUE)) [[unlikely]] {
    queue_dispatch_traced(event, key);
  } else {
    queue_dispatch<false>(event);
  }
  return true;
}
