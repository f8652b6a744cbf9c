// The task queue shared by every simulated node.
#include "system/sched.h"

#include "platform/pc/energy.h"
#include "platform/pc/hardware.h"
#include "types/zir_types.h"

ZIRH_sched_entry_T ZIRH_queue[ZIRH_MAX_TASKS];
uint8_t ZIRH_sched_full;
uint8_t ZIRH_sched_free;

bool ZIR_post(void (*tp)()) {
  if (tp == nullptr) return FALSE;  // a null slot would be called like a task
  __kolt_atomic_t atomic = __kolt_atomic_start();
  uint8_t tmp = ZIRH_sched_free;
  ZIRH_sched_free = (ZIRH_sched_free + 1) & ZIRH_TASK_BITMASK;
  if (ZIRH_sched_free != ZIRH_sched_full) {
    __kolt_atomic_end(atomic);
    // Reserved inside the section, filled right after it: nothing runs in between here.
    ZIRH_queue[tmp].tp = tp;
    return TRUE;
  }
  // One slot always stays empty, so that full and empty can be told apart.
  ZIRH_sched_free = tmp;
  __kolt_atomic_end(atomic);
  return FALSE;
}

bool ZIRH_run_next_task() {
  if (energy_measuring && ZIRH_task_pending()) [[unlikely]] energy_task();
  return ZIRH_run_task_uncounted();
}
