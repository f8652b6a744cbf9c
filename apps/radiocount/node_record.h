// The radio counter's node record: the timer, clock and LED parts that a clock tick
// touches in the first cache line, then the counter and its packet. The radio stack keeps
// its own per-node state. Main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "apps/radiocount/RadioCountM.h"
#include "platform/pc/HPLClock.h"
#include "platform/pc/hpl.h"
#include "platform/pc/quil_state.h"
#include "system/LedsC.h"
#include "system/TimerM.h"

struct alignas(64) RadioCount$node_record_t {
  TimerM$node_t timer;
  ZIRH_clock_node_t clock;  // not reset when the node starts
  HPLClock$node_t hplClock;
  LedsC$node_t leds;
  RadioCountM$node_t app;
};

extern std::array<RadioCount$node_record_t, ZIRNODES> RadioCount$node_records;
