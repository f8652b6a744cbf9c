// The task queue shared by every simulated node: a ring of 8 slots, at most 7 pending.
// Main thread only. Drained completely after each event, so it only ever holds the current node's tasks.
#pragma once

#include <cstdint>

#include "platform/pc/hardware.h"

inline constexpr int ZIRH_MAX_TASKS = 8;
inline constexpr uint8_t ZIRH_TASK_BITMASK = ZIRH_MAX_TASKS - 1;

struct ZIRH_sched_entry_T {
  void (*tp)();  // null marks a free slot
};

extern ZIRH_sched_entry_T ZIRH_queue[ZIRH_MAX_TASKS];
// Not volatile: no interrupt or other thread touches the ring, and volatile indexes cost
// 2.1 M more on 106 M instructions for DBG= plexa -t=30 1000 (callgrind).
extern uint8_t ZIRH_sched_full;  // oldest pending task
extern uint8_t ZIRH_sched_free;  // slot the next post takes

bool ZIR_post(void (*tp)());  // FALSE when 7 tasks are already pending
bool ZIRH_run_next_task();    // FALSE when nothing was pending
// The drain's test, inline: the loop makes it after every event.
inline bool ZIRH_task_pending() { return ZIRH_sched_full != ZIRH_sched_free; }

// The same without telling the energy count of the task: the run loop's drain, which tells it
// itself in a run that measures, so that one that does not makes no test per task. Inline, as
// the loop runs it after nearly every event: out of line it cost W1 1 % of its instructions.
inline bool ZIRH_run_task_uncounted() {
  if (!ZIRH_task_pending()) return false;
  __kolt_atomic_t atomic = __kolt_atomic_start();
  uint8_t old_full = ZIRH_sched_full;
  ZIRH_sched_full = (ZIRH_sched_full + 1) & ZIRH_TASK_BITMASK;
  void (*tp)() = ZIRH_queue[old_full].tp;
  ZIRH_queue[old_full].tp = nullptr;
  __kolt_atomic_end(atomic);
  tp();
  return true;
}
