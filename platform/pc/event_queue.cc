// The event queue. The main thread is the only one that pops, and it inserts almost every
// event itself; those operations touch the heap directly. Other threads (the command reader)
// insert into a small inbox under the queue's lock, and the main thread moves the inbox into
// the heap at its next look at the queue, so an insertion from another thread is seen at once.
#include "platform/pc/event_queue.h"

#include <cstdlib>

#include "platform/pc/event_queue_run.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/hardware.h"
#include "platform/pc/quil_state.h"
#include "platform/pc/zir.h"
#include "types/dbg.h"

constinit thread_local bool queue_owner_thread = false;
std::atomic<bool> queue_inbox_pending;

namespace {
// Guarded by the queue's lock.
event_t** inbox;
int inbox_size;
int inbox_capacity;
bool owner_waiting;
pthread_cond_t inbox_cond = PTHREAD_COND_INITIALIZER;
}  // namespace

// The lock is not initialised here: the command thread starts before the queue is set up
// and may already be using it (a zeroed mutex is a default one), parking its events in the
// inbox until the main thread looks at the queue.
void queue_init(event_queue_t* queue) {
  pthread_mutex_lock(&queue->lock);
  init_heap(&queue->heap);
  pthread_mutex_unlock(&queue->lock);
  queue_owner_thread = true;
}

void queue_post_from_other_thread(event_queue_t* queue, event_t* event) {
  pthread_mutex_lock(&queue->lock);
  if (inbox_size == inbox_capacity) {
    inbox_capacity = inbox_capacity == 0 ? 64 : inbox_capacity * 2;
    inbox = static_cast<event_t**>(std::realloc(inbox, sizeof(event_t*) * inbox_capacity));
  }
  inbox[inbox_size++] = event;
  queue_inbox_pending.store(true, std::memory_order_release);
  if (owner_waiting) pthread_cond_broadcast(&inbox_cond);
  pthread_mutex_unlock(&queue->lock);
}

[[gnu::noinline]] void queue_take_inbox(event_queue_t* queue) {
  pthread_mutex_lock(&queue->lock);
  for (int i = 0; i < inbox_size; i++) heap_insert(&queue->heap, inbox[i], inbox[i]->time);
  inbox_size = 0;
  queue_inbox_pending.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&queue->lock);
}

namespace {
[[gnu::cold, gnu::noinline]] void note_popping(const event_t* event, int64_t key) {
  char buf[128];
  printOtherTime(buf, sizeof buf, key);
  dbg(DBG_QUEUE, "Popping event for mote %i with time %s.\n", event->mote, buf);
}
}  // namespace

void queue_dispatch_traced(event_t* event, int64_t key) {
  note_popping(event, key);
  queue_dispatch(event);
}

event_t* queue_pop_event(event_queue_t* queue) {
  queue_take_pending(queue);
  int64_t key;
  event_t* event = static_cast<event_t*>(heap_pop_min_data(&queue->heap, &key));
  if (event != nullptr && dbg_active(DBG_QUEUE)) note_popping(event, key);
  return event;
}

void queue_handle_next_event(event_queue_t* queue) {
  event_t* event = queue_pop_event(queue);
  if (event != nullptr) queue_dispatch(event);
}

[[gnu::noinline]] void queue_wait_for_event(event_queue_t* queue) {
  zir_flush_stdout();
  pthread_mutex_lock(&queue->lock);
  owner_waiting = true;
  while (inbox_size == 0) pthread_cond_wait(&inbox_cond, &queue->lock);
  owner_waiting = false;
  pthread_mutex_unlock(&queue->lock);
}
