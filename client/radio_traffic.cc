// Receptions of radio packets, read from the frame layer's messages.
#include "client/plexa/radio_traffic.h"

#include <algorithm>
#include <iterator>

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
  records_ = false;
  pending_.clear();
}

std::optional<Packet> RadioTraffic::applyRecord(const Event& event) {
  const int64_t time = event.header.time;
  if (const auto* f = std::get_if<FrameEvent>(&event.payload)) {
    // A frame whose receptions never all came (none is lost, but a reader may be fed a stream
    // cut short) is let go once no reception of it can still be on its way.
    for (auto it = pending_.begin(); it != pending_.end();) {
      it = it->second.end + LONGEST_FRAME < time ? pending_.erase(it) : std::next(it);
    }
    Packet p;
    p.from = event.header.moteID;
    p.message = f->packet;
    p.known = true;
    p.frame = f->frame;
    // Handed over now, its first bit on the air from the next slot boundary.
    p.time = (time / RADIO_TICKS_PER_BIT + int64_t{f->bits} + 1) * RADIO_TICKS_PER_BIT;
    p.air = int64_t{f->bits} * RADIO_TICKS_PER_BIT;
    if (f->reached == 0) return p;
    const int64_t end = p.time;
    pending_[f->frame] = Pending{std::move(p), end, f->reached};
    return std::nullopt;
  }
  const auto* r = std::get_if<ReceptionEvent>(&event.payload);
  if (r == nullptr) return std::nullopt;
  auto it = pending_.find(r->frame);
  if (it == pending_.end()) return std::nullopt;  // its frame came before the records began
  Pending& pending = it->second;
  const uint16_t node = event.header.moteID;
  switch (r->outcome) {
    case RECEPTION_RECEIVED: pending.packet.received.push_back(node); break;
    case RECEPTION_CRC: pending.packet.missed.emplace_back(node, Miss::crc); break;
    case RECEPTION_CUT: pending.packet.missed.emplace_back(node, Miss::cut); break;
    case RECEPTION_RADIO_OFF: pending.packet.missed.emplace_back(node, Miss::off); break;
    default: pending.packet.missed.emplace_back(node, Miss::nothing); break;
  }
  if (++pending.told < pending.reached) return std::nullopt;
  Packet p = std::move(pending.packet);
  pending_.erase(it);
  std::sort(p.received.begin(), p.received.end());
  std::sort(p.missed.begin(), p.missed.end());
  return p;
}

std::optional<Packet> RadioTraffic::apply(const Event& event) {
  const int64_t time = event.header.time;
  const uint16_t node = event.header.moteID;
  // Frame and reception records tell every packet from their beginning (or, in a stream
  // without the beginning record, from the first frame record) on, and the radio's own lines
  // nothing more.
  if (const auto* begin = std::get_if<RecordsBeginEvent>(&event.payload)) {
    if ((begin->kinds & (RECORD_FRAMES | RECORD_RECEPTIONS)) == (RECORD_FRAMES | RECORD_RECEPTIONS)) records_ = true;
    return std::nullopt;
  }
  if (std::holds_alternative<FrameEvent>(event.payload)) records_ = true;
  if (records_) return applyRecord(event);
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
