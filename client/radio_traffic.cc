// Receptions of radio packets, read from the frame layer's messages.
#include "client/plexa/radio_traffic.h"

#include <algorithm>

namespace plexa {

namespace {

// The longest frame on the air, in ticks: anything heard earlier belongs to no frame that
// can still end.
constexpr int64_t LONGEST_FRAME = frameTicks(DATA_LENGTH);

}  // namespace

void RadioTraffic::setLink(uint16_t from, uint16_t to, double prob) { links_[{from, to}] = prob; }

std::vector<uint16_t> RadioTraffic::neighbours(uint16_t node) const {
  std::vector<uint16_t> out;
  for (auto it = links_.lower_bound({node, 0}); it != links_.end() && it->first.first == node; ++it) {
    // A link that inverts every bit wakes nobody: the channel counts it as none.
    if (it->first.second != node && it->second < 1.0) out.push_back(it->first.second);
  }
  return out;
}

void RadioTraffic::reset() {
  heard_.clear();
  framing_.clear();
}

std::optional<Packet> RadioTraffic::apply(const Event& event) {
  const int64_t time = event.header.time;
  const uint16_t node = event.header.moteID;
  while (!heard_.empty() && heard_.front().time < time - LONGEST_FRAME) heard_.pop_front();
  if (const auto* debug = std::get_if<DebugText>(&event.payload)) {
    MessageMeaning m = readMessage(debug->text);
    switch (m.kind) {
      case MessageMeaning::framing:
        framing_[node] = time;
        break;
      case MessageMeaning::received:
      case MessageMeaning::crcDropped:
      case MessageMeaning::cut:
        heard_.push_back({time, node, m.kind, m.value});
        break;
      default:
        break;
    }
    return std::nullopt;
  }
  const auto* radio = std::get_if<RadioMsgSentEvent>(&event.payload);
  if (radio == nullptr) return std::nullopt;

  Packet p;
  p.time = time;
  p.from = node;
  p.message = radio->message;
  const int bytes = FRAME_EXTRA_BYTES + std::min<int>(radio->message.length, DATA_LENGTH);
  const int64_t start = time - frameTicks(radio->message.length);
  auto framed = framing_.find(node);
  p.known = framed != framing_.end() && framed->second >= start && framed->second <= time;
  if (framed != framing_.end()) framing_.erase(framed);
  if (!p.known) return p;

  // Frames of one length that end in the same slot are told apart by the links: with links
  // known, only the sender's neighbours can have received its frame. One pass over what was
  // heard while the frame was on the air; the neighbours are few and sorted.
  const std::vector<uint16_t> near = neighbours(node);
  std::vector<Miss> why(near.size(), Miss::nothing);
  auto neighbour = [&](uint16_t n) -> int {
    auto it = std::lower_bound(near.begin(), near.end(), n);
    return it != near.end() && *it == n ? static_cast<int>(it - near.begin()) : -1;
  };
  std::vector<bool> got(near.size(), false);
  for (const Heard& h : heard_) {
    if (h.time < start || h.node == node) continue;
    const int i = neighbour(h.node);
    if (h.kind == MessageMeaning::received) {
      if (h.bytes != bytes || h.time < time - 2 * RADIO_TICKS_PER_BIT) continue;
      if (i >= 0) {
        got[static_cast<size_t>(i)] = true;
      } else if (links_.empty()) {
        p.received.push_back(h.node);
      }
    } else if (i >= 0) {
      Miss& w = why[static_cast<size_t>(i)];
      if (h.kind == MessageMeaning::crcDropped) w = Miss::crc;
      if (h.kind == MessageMeaning::cut && w == Miss::nothing) w = Miss::cut;
    }
  }
  for (size_t i = 0; i < near.size(); i++) {
    if (got[i]) {
      p.received.push_back(near[i]);
    } else {
      p.missed.emplace_back(near[i], why[i]);
    }
  }
  std::sort(p.received.begin(), p.received.end());
  p.received.erase(std::unique(p.received.begin(), p.received.end()), p.received.end());
  return p;
}

}  // namespace plexa
