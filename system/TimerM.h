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

extern std::array<uint32_t, ZIRNODES> TimerM$mState;  // bit i set: timer i runs
extern std::array<uint8_t, ZIRNODES> TimerM$mScale;
extern std::array<uint8_t, ZIRNODES> TimerM$mInterval;  // counts the clock is programmed with
extern std::array<int8_t, ZIRNODES> TimerM$queue_head;  // slot taken out last
extern std::array<int8_t, ZIRNODES> TimerM$queue_tail;  // slot put in last
extern std::array<uint8_t, ZIRNODES> TimerM$queue_size;
extern std::array<std::array<uint8_t, NUM_TIMERS>, ZIRNODES> TimerM$queue;  // fired, not yet signalled
extern std::array<std::array<TimerM$timer_s, NUM_TIMERS>, ZIRNODES> TimerM$mTimerList;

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
