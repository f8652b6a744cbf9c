// The timer service: NUM_TIMERS timers over the node's single hardware clock, which it
// reprograms for the nearest deadline (at most 230 counts). Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "interfaces/StdControl.h"
#include "interfaces/Timer.h"
#include "platform/pc/quil_state.h"
#include "system/sched.h"
#include "types/node_state.h"
#include "types/zir_types.h"

// The number of timers of each node is the application's choice, so the service is compiled
// with each application (plexa_application(... TIMERS n) sets PLEXA_TIMERS for all its
// sources). At most 7: each expiry is signalled by a task of its own, and the task queue
// takes 7, so every timer that expires at one clock interrupt is signalled in that drain.
#ifndef PLEXA_TIMERS
#define PLEXA_TIMERS 1
#endif
inline constexpr int NUM_TIMERS = PLEXA_TIMERS;
static_assert(NUM_TIMERS >= 1 && NUM_TIMERS < ZIRH_MAX_TASKS, "PLEXA_TIMERS must be 1 to 7");
inline constexpr uint8_t TimerM$maxTimerInterval = 230;
inline constexpr uint8_t DEFAULT_SCALE = 3;

struct TimerM$timer_s {
  uint8_t type;       // TIMER_REPEAT, or anything else for one-shot
  int32_t ticks;      // period, in clock counts
  int32_t ticksLeft;  // counts until it expires
};

// The per-node variables, each reached by its own name: TimerM$mState[n] is node n's.
// Every field is touched by each clock tick of the node.
struct TimerM$node_t {
  uint32_t TimerM$mState;                                    // bit i set: timer i runs
  std::array<TimerM$timer_s, NUM_TIMERS> TimerM$mTimerList;  // the timers
  uint8_t TimerM$mInterval;                                  // counts the clock is programmed with
  uint8_t TimerM$mScale;
  int8_t TimerM$queue_head;                                  // slot taken out last
  int8_t TimerM$queue_tail;                                  // slot put in last
  uint8_t TimerM$queue_size;
  std::array<uint8_t, NUM_TIMERS> TimerM$queue;              // fired, not yet signalled
};
TimerM$node_t& TimerM$node(int n);  // defined by the application, in its node record

inline constexpr ZIR_node_array<TimerM$node_t, TimerM$node, &TimerM$node_t::TimerM$mState> TimerM$mState{};
inline constexpr ZIR_node_array<TimerM$node_t, TimerM$node, &TimerM$node_t::TimerM$mTimerList> TimerM$mTimerList{};
inline constexpr ZIR_node_array<TimerM$node_t, TimerM$node, &TimerM$node_t::TimerM$mInterval> TimerM$mInterval{};
inline constexpr ZIR_node_array<TimerM$node_t, TimerM$node, &TimerM$node_t::TimerM$mScale> TimerM$mScale{};
inline constexpr ZIR_node_array<TimerM$node_t, TimerM$node, &TimerM$node_t::TimerM$queue_head> TimerM$queue_head{};
inline constexpr ZIR_node_array<TimerM$node_t, TimerM$node, &TimerM$node_t::TimerM$queue_tail> TimerM$queue_tail{};
inline constexpr ZIR_node_array<TimerM$node_t, TimerM$node, &TimerM$node_t::TimerM$queue_size> TimerM$queue_size{};
inline constexpr ZIR_node_array<TimerM$node_t, TimerM$node, &TimerM$node_t::TimerM$queue> TimerM$queue{};

result_t TimerM$StdControl$init();
result_t TimerM$StdControl$start();
result_t TimerM$StdControl$stop();
inline constexpr std_control_t TimerM$StdControl = {TimerM$StdControl$init, TimerM$StdControl$start,
                                                  TimerM$StdControl$stop};
result_t TimerM$Timer$start(uint8_t id, int8_t type, uint32_t interval);
result_t TimerM$Timer$stop(uint8_t id);
result_t TimerM$Clock$fire();
result_t TimerM$Timer$default$fired(uint8_t id);
// The expiry of timer `id`, signalled from a task. Defined by the application's wiring,
// which sends each timer number it uses to its handler and the others to the default.
result_t TimerM$Timer$fired(uint8_t id);

void TimerM$HandleFire();     // task
void TimerM$signalOneTimer(); // task
void TimerM$adjustInterval();
void TimerM$enqueue(uint8_t value);
uint8_t TimerM$dequeue();
