// The counter application's node record: the per-node state of every service it uses and
// its own counter, one 64-byte record per node, so that a clock tick of one node reads and
// writes one cache line instead of one per service. Main thread only.
//
// The services reach their parts through the functions their headers declare
// (TimerM$node(n) and the like), defined in node_record.cc; their variables keep their
// names and index as arrays of ZIRNODES elements: TimerM$mState[n] is node n's mState.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/HPLClock.h"
#include "platform/pc/hpl.h"
#include "platform/pc/quil_state.h"
#include "system/LedsC.h"
#include "system/TimerM.h"
#include "types/node_state.h"

struct CountLedM$node_t {
  int32_t CountLedM$s_counter;  // the displayed counter
};

// What every clock tick touches comes first; the LEDs and the counter change on an expiry.
struct alignas(64) CountLed$node_record_t {
  TimerM$node_t timer;
  ZIRH_clock_node_t clock;  // not reset when the node starts
  HPLClock$node_t hplClock;
  LedsC$node_t leds;
  CountLedM$node_t counter;
};
static_assert(sizeof(CountLed$node_record_t) == 64, "one cache line a node");

extern std::array<CountLed$node_record_t, ZIRNODES> CountLed$node_records;

CountLedM$node_t& CountLedM$node(int n);
inline constexpr ZIR_node_array<CountLedM$node_t, CountLedM$node, &CountLedM$node_t::CountLedM$s_counter>
    CountLedM$s_counter{};
