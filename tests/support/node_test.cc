// The node world fixtures, over the real queue, clock and task queue.
#include "tests/support/node_test.h"

#include <set>

#include "platform/pc/application.h"
#include "platform/pc/event_queue_run.h"
#include "platform/pc/hardware.h"
#include "platform/pc/hpl.h"
#include "platform/pc/quil_state.h"
#include "system/sched.h"
#include "types/dbg.h"

void node_test_reset(int nodes) {
  dbg_modes = 0;
  event_queue_t* queue = &zir_state.queue;
  if (queue->heap.private_size == 0) queue_init(queue);
  while (ZIRH_run_next_task()) {
  }
  std::set<event_t*> queued;
  while (!queue_is_empty(queue)) queued.insert(static_cast<event_t*>(heap_pop_min_data(&queue->heap, nullptr)));
  for (event_t* event : queued) event_total_cleanup(event);  // data and record
  // A dropped event of a switched-off node is out of the queue but still the node's clock.
  for (int n = 0; n < ZIRNODES; n++) {
    event_t* event = clockEvents[n];
    if (event != nullptr && queued.count(event) == 0) event_total_cleanup(event);
    clockEvents[n] = nullptr;
  }
  zir_set_time(0);
  zir_state.num_nodes = static_cast<zir_node_int_t>(nodes);
  zir_state.moteOn = {};
  zir_state.node_state = {};
  zir_set_current_node(0);
  ZIRH_pc_hardware = {};
  for (int n = 0; n < ZIRNODES; n++) __kolt_quil_initialise(n);
}

void node_test_run_until(int64_t until) {
  event_queue_t* queue = &zir_state.queue;
  for (;;) {
    while (ZIRH_run_next_task()) {
    }
    if (queue_is_empty(queue) || queue_peek_event_time(queue) > until) return;
    queue_run_next_event(queue);
  }
}
