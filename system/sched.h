// The task queue shared by every simulated node: a ring of 8 slots, at most 7 pending.
// Main thread only. Drained completely after each event, so it only ever holds the current node's tasks.
#pragma once

#include <cstdint>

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
// The same without telling the energy count of the task: the run loop's drain, which tells it
// itself in a run that measures, so that one that does not makes no test per task.
bool ZIRH_run_task_uncounted();

// The drain's test, inline: the loop makes it after every event.
inline bool ZIRH_task_pending() { return ZIRH_sched_full != ZIRH_sched_free; }
