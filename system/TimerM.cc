// The timer service of each node. Counts are clock counts at DEFAULT_SCALE; the clock is
// reprogrammed after every interrupt for the nearest deadline, at most 230 counts ahead.
// Compiled with each application, for the number of timers it chose (system/TimerM.h).
#include "system/TimerM.h"

#include "platform/pc/hardware.h"
#include "system/TimerC.h"
#include "system/sched.h"

result_t TimerM$StdControl$init() {
  const int n = zir_current_node();
  TimerM$mState[n] = 0;
  TimerM$queue_head[n] = -1;
  TimerM$queue_tail[n] = -1;
  TimerM$queue_size[n] = 0;
  TimerM$mScale[n] = DEFAULT_SCALE;
  TimerM$mInterval[n] = TimerM$maxTimerInterval;
  return TimerM$Clock$setRate(TimerM$mInterval[n], TimerM$mScale[n]);
}

result_t TimerM$StdControl$start() { return SUCCESS; }

// The clock keeps running: its interrupts go on reprogramming it at 230 counts.
result_t TimerM$StdControl$stop() {
  const int n = zir_current_node();
  TimerM$mState[n] = 0;
  TimerM$mInterval[n] = TimerM$maxTimerInterval;
  return SUCCESS;
}

result_t TimerM$Timer$start(uint8_t id, int8_t type, uint32_t interval) {
  const int n = zir_current_node();
  if (id >= NUM_TIMERS) return FAIL;
  if (type > 1) return FAIL;
  TimerM$timer_s& timer = TimerM$mTimerList[n][id];
  timer.ticks = static_cast<int32_t>(interval);
  timer.type = static_cast<uint8_t>(type);

  __kolt_atomic_t atomic = __kolt_atomic_start();
  // Port 18 would hold the count reached within the clock's current period; the simulated
  // port reads all ones, so every timer starts 255 counts later than asked.
  const uint8_t diff = static_cast<uint8_t>(inp_emulate(18));
  interval += diff;
  timer.ticksLeft = static_cast<int32_t>(interval);
  TimerM$mState[n] |= uint32_t{1} << id;
  if (interval < TimerM$mInterval[n]) {
    TimerM$mInterval[n] = static_cast<uint8_t>(interval);
    TimerM$Clock$setInterval(TimerM$mInterval[n]);
    (void)TimerM$PowerManagement$adjustPower();
  }
  __kolt_atomic_end(atomic);
  return SUCCESS;
}

// An expiry already waiting in the ring is still signalled.
result_t TimerM$Timer$stop(uint8_t id) {
  const int n = zir_current_node();
  if (id >= NUM_TIMERS) return FAIL;
  if ((TimerM$mState[n] & (uint32_t{1} << id)) == 0) return FAIL;
  __kolt_atomic_t atomic = __kolt_atomic_start();
  TimerM$mState[n] &= ~(uint32_t{1} << id);
  __kolt_atomic_end(atomic);
  return SUCCESS;
}

// Runs inside the clock event's handler; the work waits for the task so that fired is
// never signalled from the interrupt.
result_t TimerM$Clock$fire() {
  (void)ZIR_post(TimerM$HandleFire);
  return SUCCESS;
}

result_t TimerM$Timer$default$fired(uint8_t) { return SUCCESS; }

// The clock's fire event goes up to the timer service, the only user of the clock.
result_t HPLClock$Clock$fire() { return TimerM$Clock$fire(); }

// TimerM$adjustInterval for node n, the current one. Always reprograms, even to the same
// interval or with no timer running. A count of 0 programs interval 0, which stops the clock.
static void TimerM$adjustIntervalOf(int n) {
  uint8_t val = TimerM$maxTimerInterval;
  const uint32_t state = TimerM$mState[n];
  if (state != 0) {
    for (uint8_t i = 0; i < NUM_TIMERS; i++) {
      if ((state & (uint32_t{1} << i)) == 0) continue;
      const int32_t left = TimerM$mTimerList[n][i].ticksLeft;
      if (left < val) val = static_cast<uint8_t>(left);
    }
  }
  __kolt_atomic_t atomic = __kolt_atomic_start();
  TimerM$mInterval[n] = val;
  TimerM$Clock$setInterval(val);
  __kolt_atomic_end(atomic);
  (void)TimerM$PowerManagement$adjustPower();
}

void TimerM$HandleFire() {
  const int n = zir_current_node();
  if (TimerM$mState[n] != 0) {
    const int32_t elapsed = TimerM$mInterval[n] + 1;
    for (uint8_t i = 0; i < NUM_TIMERS; i++) {
      if ((TimerM$mState[n] & (uint32_t{1} << i)) == 0) continue;
      TimerM$timer_s& timer = TimerM$mTimerList[n][i];
      // One period more than the clock really waits: the count register only wraps on the
      // count after the compare value.
      const int32_t left = timer.ticksLeft - elapsed;
      timer.ticksLeft = left;
      if (left <= 2) {
        if (timer.type != TIMER_REPEAT) {
          TimerM$mState[n] &= ~(uint32_t{1} << i);
        } else {
          timer.ticksLeft = left + timer.ticks;  // the overshoot carries into the next period
        }
        TimerM$enqueue(i);
        (void)ZIR_post(TimerM$signalOneTimer);
      }
    }
  }
  TimerM$adjustIntervalOf(n);
}

void TimerM$signalOneTimer() {
  const uint8_t id = TimerM$dequeue();
  if (id < NUM_TIMERS) (void)TimerM$Timer$fired(id);
}

void TimerM$adjustInterval() { TimerM$adjustIntervalOf(zir_current_node()); }

// No test for a full ring: each expiry is signalled in the drain that queued it.
void TimerM$enqueue(uint8_t value) {
  const int n = zir_current_node();
  if (TimerM$queue_tail[n] == NUM_TIMERS - 1) TimerM$queue_tail[n] = -1;
  TimerM$queue_tail[n]++;
  TimerM$queue_size[n]++;
  TimerM$queue[n][TimerM$queue_tail[n]] = value;
}

uint8_t TimerM$dequeue() {
  const int n = zir_current_node();
  if (TimerM$queue_size[n] == 0) return NUM_TIMERS;
  if (TimerM$queue_head[n] == NUM_TIMERS - 1) TimerM$queue_head[n] = -1;
  TimerM$queue_head[n]++;
  TimerM$queue_size[n]--;
  return TimerM$queue[n][TimerM$queue_head[n]];
}
