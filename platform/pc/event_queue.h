// The single time-ordered event queue of the run. Only the main thread pops; the
// command-reading thread inserts too, so every operation takes the queue's lock.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/pc/events.h"
#include "platform/pc/heap_array.h"

struct event_queue_t {
  heap_t heap;
  pthread_mutex_t lock;  // guards heap; never held while a handler runs
};

void queue_init(event_queue_t* queue);
void queue_insert_event(event_queue_t* queue, event_t* event);
int queue_is_empty(event_queue_t* queue);
int64_t queue_peek_event_time(event_queue_t* queue);  // -1 when empty
event_t* queue_pop_event(event_queue_t* queue);
void queue_handle_next_event(event_queue_t* queue);

// Blocks the main thread while the queue is empty, until some thread inserts an event.
// Output is flushed first: an idle run must not hold back what it has printed.
void queue_wait_for_event(event_queue_t* queue);
