// The timer service: NUM_TIMERS timers over the node's single hardware clock, which it
// reprograms for the nearest deadline (at most 230 counts). Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "interfaces/Timer.h"
#include "platform/pc/quil_state.h"
#include "types/zir_types.h"

inline constexpr int NUM_TIMERS = 1;
inline constexpr uint8_t TimerM$maxTimerInterval = 230;
inline constexpr uint8_t DEFAULT_SCALE = 3;

struct TimerM$timer_s {
  uint8_t type;       // TIMER_REPEAT, or anything else for one-shot
  int32_t ticks;      // period, in clock counts
  int32_t ticksLeft;  // counts until it expires
};

// The per-node variables (TimerM$mState, TimerM$mTimerList, ...) are fields of the node
// record, apps/countled/node_record.h, which needs the types above.

result_t TimerM$StdControl$init();
result_t TimerM$StdControl$start();
result_t TimerM$StdControl$stop();
result_t TimerM$Timer$start(uint8_t id, int8_t type, uint32_t interval);
result_t TimerM$Timer$stop(uint8_t id);
result_t TimerM$Clock$fire();
result_t TimerM$Timer$default$fired(uint8_t id);

void TimerM$HandleFire();     // task
void TimerM$signalOneTimer(); // task
void TimerM$adjustInterval();
void TimerM$enqueue(uint8_t value);
uint8_t TimerM$dequeue();
