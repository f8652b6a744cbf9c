// Each node's radio state and the time it has spent in each: the one place where a state
// changes, so that what a radio costs is added up once, whatever MAC drives it. Main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/quil_state.h"

inline constexpr uint8_t RADIO_STATE_OFF = 0;       // hears nothing, sends nothing
inline constexpr uint8_t RADIO_STATE_LISTEN = 1;    // on, taking in no frame
inline constexpr uint8_t RADIO_STATE_RECEIVE = 2;   // a frame reaches it and it is synchronised
inline constexpr uint8_t RADIO_STATE_TRANSMIT = 3;  // its own frame is on the air
inline constexpr int RADIO_STATES = 4;

struct radio_state_node_t {
  uint8_t state;                            // RADIO_STATE_OFF until the node's radio is first switched on
  int64_t since;                            // when it entered state
  std::array<int64_t, RADIO_STATES> ticks;  // time spent in each state before `since`
};
extern std::array<radio_state_node_t, ZIRNODES> radio_state_nodes;

// Node n's radio enters `state` now (zir_now()); the same state again changes nothing.
void radio_state_set(int n, uint8_t state);
// Ticks node n's radio has spent in `state` up to `now`, the current stretch included.
int64_t radio_state_ticks(int n, uint8_t state, int64_t now);
// Every node back to off from time 0; for the tests.
void radio_state_reset();
