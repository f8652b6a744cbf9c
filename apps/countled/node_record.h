// Every per-node variable of the node application, laid out as one record per node, so that
// a clock tick of one node reads and writes one cache line instead of one in each of a dozen
// arrays. Main thread only.
//
// Each variable keeps its name and still indexes like the array of ZIRNODES elements it is:
// TimerM$mState[n] is node n's mState. The name is a view whose element n is that field of
// record n. What is reset when a node starts is still exactly the component variables
// (__kolt_quil_initialise); clockEvents shares the record but is not one of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/pc/events.h"
#include "platform/pc/quil_state.h"
#include "system/TimerM.h"

// Field by field, the types of the variables they stand for. The first group is what every
// clock tick touches; the rest is what an expiry adds.
struct alignas(64) ZIR_node_record_t {
  event_t* clockEvents;                                      // the clock's latest event, or null
  uint32_t TimerM$mState;                                    // bit i set: timer i runs
  std::array<TimerM$timer_s, NUM_TIMERS> TimerM$mTimerList;  // the timers
  uint8_t TimerM$mInterval;                                  // counts the clock is programmed with
  uint8_t HPLClock$mscale;                                   // scale of the last setRate
  uint8_t TimerM$mScale;
  int8_t TimerM$queue_head;                                  // slot taken out last
  int8_t TimerM$queue_tail;                                  // slot put in last
  uint8_t TimerM$queue_size;
  std::array<uint8_t, NUM_TIMERS> TimerM$queue;              // fired, not yet signalled
  uint8_t LedsC$ledsOn;                                      // bit set: that LED is on
  int32_t CountLedM$s_counter;                               // the displayed counter
};
static_assert(sizeof(ZIR_node_record_t) == 64, "one cache line a node");

extern std::array<ZIR_node_record_t, ZIRNODES> ZIR_node_records;

// A per-node variable: element n is `Field` of node n's record.
template <auto Field>
struct ZIR_node_array {
  auto& operator[](size_t n) const { return ZIR_node_records[n].*Field; }
};

inline constexpr ZIR_node_array<&ZIR_node_record_t::clockEvents> clockEvents{};
inline constexpr ZIR_node_array<&ZIR_node_record_t::TimerM$mState> TimerM$mState{};
inline constexpr ZIR_node_array<&ZIR_node_record_t::TimerM$mTimerList> TimerM$mTimerList{};
inline constexpr ZIR_node_array<&ZIR_node_record_t::TimerM$mInterval> TimerM$mInterval{};
inline constexpr ZIR_node_array<&ZIR_node_record_t::HPLClock$mscale> HPLClock$mscale{};
inline constexpr ZIR_node_array<&ZIR_node_record_t::TimerM$mScale> TimerM$mScale{};
inline constexpr ZIR_node_array<&ZIR_node_record_t::TimerM$queue_head> TimerM$queue_head{};
inline constexpr ZIR_node_array<&ZIR_node_record_t::TimerM$queue_tail> TimerM$queue_tail{};
inline constexpr ZIR_node_array<&ZIR_node_record_t::TimerM$queue_size> TimerM$queue_size{};
inline constexpr ZIR_node_array<&ZIR_node_record_t::TimerM$queue> TimerM$queue{};
inline constexpr ZIR_node_array<&ZIR_node_record_t::LedsC$ledsOn> LedsC$ledsOn{};
inline constexpr ZIR_node_array<&ZIR_node_record_t::CountLedM$s_counter> CountLedM$s_counter{};
