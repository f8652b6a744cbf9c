// The radio states of every node and the time each has spent in them.
#include "platform/pc/radio_state.h"

std::array<radio_state_node_t, ZIRNODES> radio_state_nodes;

void radio_state_set(int n, uint8_t state) {
  radio_state_node_t& st = radio_state_nodes[n];
  if (st.state == state) return;
  const int64_t now = zir_now();
  st.ticks[st.state] += now - st.since;
  st.state = state;
  st.since = now;
}

int64_t radio_state_ticks(int n, uint8_t state, int64_t now) {
  const radio_state_node_t& st = radio_state_nodes[n];
  return st.ticks[state] + (st.state == state ? now - st.since : 0);
}

void radio_state_reset() {
  for (radio_state_node_t& st : radio_state_nodes) st = {};
}
