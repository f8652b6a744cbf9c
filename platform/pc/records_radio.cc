// The reception records: which frame each node it reached took in, and what became of it
// there. Apart from records.cc so that a program without the radio links none of this.
#include <array>
#include <vector>

#include "platform/pc/radio_channel.h"
#include "platform/pc/records.h"

const ZIR_Msg* records_packet_next;

namespace {

// A frame whose receptions are still to be told: by its sender.
struct on_air_t {
  uint32_t frame = 0;  // 0: none
  int64_t since = 0;   // when it was handed over
  int64_t head = 0;    // the slot of its start symbol's last bit
  std::vector<int> nodes;
  std::vector<uint8_t> told;  // by nodes' index: its reception record went out
};
std::array<on_air_t, ZIRNODES> on_air;

// The frame a node's line code is inside, by node; frame 0: none.
struct taking_t {
  uint32_t frame;
  uint16_t sender;
};
std::array<taking_t, ZIRNODES> taking;

int index_of(const on_air_t& a, int node) {
  for (size_t i = 0; i < a.nodes.size(); i++) {
    if (a.nodes[i] == node) return static_cast<int>(i);
  }
  return -1;
}

// Off, or switched off (and perhaps on again) since the frame was handed over.
bool was_off(int node, const on_air_t& a) {
  return !zir_state.moteOn[node] || zir_state.node_state[node].time > a.since;
}

void tell(on_air_t& a, size_t i, int sender, uint8_t outcome) {
  a.told[i] = 1;
  records_send_reception(a.nodes[i], a.frame, sender, outcome);
}

// The verdict on the frame `node` is inside; its sender may have sent another since.
void settle(int node, uint8_t outcome) {
  const taking_t t = taking[node];
  taking[node] = {};
  on_air_t& a = on_air[t.sender];
  const int i = a.frame == t.frame ? index_of(a, node) : -1;
  if (i >= 0) a.told[static_cast<size_t>(i)] = 1;
  records_send_reception(node, t.frame, t.sender, outcome);
}
}  // namespace

void records_send_on_air(int sender, uint32_t frame, int32_t bits, int32_t head, const std::vector<int>& reached) {
  if (records_wanted(RECORD_FRAMES)) {
    static const ZIR_Msg none{};
    const ZIR_Msg* packet = records_packet_next != nullptr ? records_packet_next : &none;
    records_send_frame(sender, frame, bits, static_cast<int>(reached.size()), packet);
  }
  records_packet_next = nullptr;
  on_air_t& a = on_air[sender];
  if (!records_wanted(RECORD_RECEPTIONS)) {
    a.frame = 0;
    return;
  }
  const int64_t now = zir_now();
  a.frame = frame;
  a.since = now;
  // Its first bit goes on the air at the next slot boundary.
  a.head = (now / ZIRH_RADIO_TICKS_PER_BIT + head) * ZIRH_RADIO_TICKS_PER_BIT;
  a.nodes = reached;
  a.told.assign(reached.size(), 0);
}

void records_send_head_passed(int sender) {
  on_air_t& a = on_air[sender];
  if (a.frame == 0) return;
  for (size_t i = 0; i < a.nodes.size(); i++) {
    const int m = a.nodes[i];
    if (a.told[i] != 0 || (radio_channel_nodes[m].powered && zir_state.moteOn[m])) continue;
    tell(a, i, sender, RECEPTION_RADIO_OFF);
  }
}

void records_send_off_air(int sender) {
  on_air_t& a = on_air[sender];
  if (a.frame == 0) return;
  for (size_t i = 0; i < a.nodes.size(); i++) {
    if (a.told[i] != 0) continue;
    const int m = a.nodes[i];
    if (taking[m].frame == a.frame && taking[m].sender == sender) {
      // Its frame layer decides once its bytes are in, or the channel falls quiet.
      if (was_off(m, a)) settle(m, RECEPTION_RADIO_OFF);
      continue;
    }
    tell(a, i, sender, was_off(m, a) ? RECEPTION_RADIO_OFF : RECEPTION_NOTHING);
  }
  a.frame = 0;
}

void records_send_taking(int node, bool inside) {
  // Inside a frame still, with no verdict: its node went off under it.
  if (taking[node].frame != 0) settle(node, RECEPTION_RADIO_OFF);
  if (!inside) return;
  // A start symbol is found only at a frame's start: the frame whose own ends now, or the
  // nearest one, among those reaching the node that have not been told of it.
  const int64_t now = zir_now();
  int best = -1;
  int64_t nearest = 0;
  for (int s : radio_senders) {
    const on_air_t& a = on_air[s];
    if (a.frame == 0 || a.since != radio_channel_nodes[s].since) continue;
    const int i = index_of(a, node);
    if (i < 0 || a.told[static_cast<size_t>(i)] != 0) continue;
    const int64_t d = a.head > now ? a.head - now : now - a.head;
    if (best < 0 || d < nearest) {
      best = s;
      nearest = d;
    }
  }
  if (best >= 0) taking[node] = {on_air[best].frame, static_cast<uint16_t>(best)};
}

void records_send_outcome(uint8_t outcome) {
  const int node = zir_state.current_node.load(std::memory_order_relaxed);
  if (taking[node].frame != 0) settle(node, outcome);
}

void records_radio_reset() {
  for (on_air_t& a : on_air) a = {};
  taking = {};
  records_packet_next = nullptr;
}
