// Each node's hardware clock as a chain of clock-tick events in the event queue.
// Reprogramming marks the node's latest event invalid and starts a new chain. Main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/events.h"
#include "platform/pc/quil_state.h"
#include "types/node_state.h"

// Simulation ticks per clock count, by scale; scale 0 is a stopped clock.
inline constexpr std::array<int32_t, 8> clockScales{-1, 122, 976, 3906, 7812, 15625, 31250, 125000};

struct clock_tick_data_t {
  int32_t interval;  // ticks between two events of the chain
  int32_t mote;
  int32_t valid;     // 0 once the clock has been reprogrammed
};

// The clock's per-node state. Not component state: a node's start leaves it, so that the
// next programming still finds the old event to invalidate.
struct ZIRH_clock_node_t {
  event_t* clockEvents;  // the event of the node's last programming, or null
};
ZIRH_clock_node_t& ZIRH_clock_node(int n);  // defined by the application, in its node record
inline constexpr ZIR_node_array<ZIRH_clock_node_t, ZIRH_clock_node, &ZIRH_clock_node_t::clockEvents> clockEvents{};

void ZIRH_clock_set_rate(int interval, int scale);
void event_clocktick_create(event_t* event, int mote, int64_t eventTime, int interval);
void event_clocktick_handle(event_t* event, ZIR_state_t* state);
void event_clocktick_invalidate(event_t* event);
void SIG_OUTPUT_COMPARE2_interrupt();
