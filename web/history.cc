// The kept events: chunks that never change once sealed, shared by every frozen view.
#include "web/history.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <variant>

namespace web {

namespace {

// The count is clamped at 0 because a negative one would turn into a huge size_t and swamp the
// budget.
size_t states_memory(const KeptState& s) {
  return sizeof(KeptState) + static_cast<size_t>(std::max(s.nodeCount(), 0)) * sizeof(plexa::NodeState);
}

// A payload's record as kept: every alternative but the text is a plain record, kept whole.
void keep_payload(const plexa::Payload& payload, std::string& bytes) {
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, plexa::DebugText>) {
          // A text is stored as a two-byte length and then its characters, so "abc" takes 5 bytes.
          // One longer than 65535 is cut there, the most the length can say.
          size_t n = std::min<size_t>(p.text.size(), UINT16_MAX);
          uint16_t len = static_cast<uint16_t>(n);
          bytes.append(reinterpret_cast<const char*>(&len), sizeof len);
          bytes.append(p.text.data(), n);
        } else {
          // Copying raw bytes in and out is valid only for such types. A new alternative that owns
          // memory stops the build here instead of leaving stale pointers in the chunk.
          static_assert(std::is_trivially_copyable_v<T>);
          bytes.append(reinterpret_cast<const char*>(&p), sizeof p);
        }
      },
      payload);
}

}  // namespace

// Event i must be a text: its first two payload bytes are taken as the length without a look at
// the type. The view points into the chunk and lives no longer than it.
std::string_view Chunk::text(size_t i) const {
  const Kept& k = events[i];
  uint16_t len = 0;
  std::memcpy(&len, bytes.data() + k.ref, sizeof len);
  return std::string_view(bytes.data() + k.ref + sizeof len, len);
}

// Rebuilds an event by reversing keep_payload: payloadOfType picks the alternative from the stored
// type and the bytes at ref fill it. A type with no payload record gives nullopt, so callers must
// test the result.
std::optional<plexa::Event> Chunk::event(size_t i) const {
  const Kept& k = events[i];
  auto payload = plexa::payloadOfType(k.type);
  if (!payload) return std::nullopt;
  std::visit(
      [&](auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, plexa::DebugText>) {
          p.text = std::string(text(i));
        } else {
          // memcpy, since records follow each other in bytes without regard to alignment.
          std::memcpy(static_cast<void*>(&p), bytes.data() + k.ref, sizeof p);
        }
      },
      *payload);
  return plexa::Event{GuiMsg{k.type, k.node, k.time, static_cast<uint16_t>(eventPayloadSize(k.type))},
                      std::move(*payload)};
}

// k counts packets, not events. The message is not stored twice: it is read from the front of the
// payload of the event that made the packet whole.
plexa::Packet Chunk::packet(size_t k) const {
  const KeptPacket& kp = packets[k];
  const Kept& e = events[kp.event];
  plexa::Packet p;
  p.time = e.time;
  p.from = e.node;
  std::memcpy(static_cast<void*>(&p.message), bytes.data() + e.ref, sizeof p.message);
  p.known = kp.known;
  const uint16_t* nodes = packet_nodes.data() + kp.nodes;
  p.received.assign(nodes, nodes + kp.received);
  // Received nodes come first, then missed ones. With kp.nodes 10, two received and one missed,
  // entries 10 and 11 are receivers, and entry 12 is the miss, with its reason in why[12].
  for (size_t m = kp.received; m < size_t{kp.received} + kp.missed; m++) {
    p.missed.emplace_back(nodes[m], static_cast<plexa::Miss>(why[kp.nodes + m]));
  }
  return p;
}

// Counts what is in use, not reserved capacity, and leaves out the snapshot, which History::count
// adds.
size_t Chunk::memory() const {
  return sizeof(Chunk) + events.size() * sizeof(Kept) + bytes.size() + packets.size() * sizeof(KeptPacket) +
         packet_nodes.size() * sizeof(uint16_t) + why.size();
}

// --- Frozen

Frozen::Frozen(std::vector<std::shared_ptr<const Chunk>> chunks, bool dropped, size_t memory)
    : chunks_(std::move(chunks)), dropped_(dropped), memory_(memory) {
  while (!chunks_.empty() && chunks_.back()->events.empty()) chunks_.pop_back();
  // One past the last event: a last chunk that begins at 200 and holds 10 events gives 210.
  end_ = chunks_.empty() ? 0 : chunks_.back()->first + chunks_.back()->events.size();
}

int64_t Frozen::first_time() const { return empty() ? 0 : chunks_.front()->events.front().time; }
int64_t Frozen::last_time() const { return empty() ? 0 : chunks_.back()->events.back().time; }

size_t Frozen::chunk_index(uint64_t index) const {
  // The last chunk that begins at or before `index`.
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), index,
                             [](uint64_t i, const std::shared_ptr<const Chunk>& c) { return i < c->first; });
  // With chunks that begin at 0, 100 and 200, index 150 finds the third and steps back to the
  // second. An index before the first chunk also gives 0.
  return it == chunks_.begin() ? 0 : static_cast<size_t>(it - chunks_.begin()) - 1;
}

const Chunk& Frozen::chunk_of(uint64_t index) const { return *chunks_[chunk_index(index)]; }

// The index must lie from first() up to, but not including, end(); nothing here checks it.
const Kept& Frozen::at(uint64_t index) const {
  const Chunk& c = chunk_of(index);
  return c.events[static_cast<size_t>(index - c.first)];
}

// Both searches need times that never decrease. For times 5, 7, 7, 9 at indexes 0 to 3, time 7
// gives 3 and time 4 gives 0, so equal times stay together.
uint64_t Frozen::index_after(int64_t time) const {
  // The first chunk whose last event is later, then the first later event in it.
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), time,
                             [](int64_t t, const std::shared_ptr<const Chunk>& c) { return t < c->events.back().time; });
  if (it == chunks_.end()) return end_;
  const Chunk& c = **it;
  auto e = std::upper_bound(c.events.begin(), c.events.end(), time, [](int64_t t, const Kept& k) { return t < k.time; });
  return c.first + static_cast<uint64_t>(e - c.events.begin());
}

// Each chunk carries the number of messages before it, so at most one chunk is scanned. Messages
// of dropped chunks stay in the count.
uint64_t Frozen::messages_before(uint64_t index) const {
  if (empty()) return 0;
  if (index >= end_) {
    const Chunk& last = *chunks_.back();
    index = end_;
    uint64_t n = last.messages;
    for (const Kept& k : last.events) n += k.type == AM_DEBUGMSGEVENT;
    return n;
  }
  const Chunk& c = chunk_of(std::max(index, first()));
  uint64_t n = c.messages;
  for (size_t i = 0; c.first + i < index && i < c.events.size(); i++) n += c.events[i].type == AM_DEBUGMSGEVENT;
  return n;
}

// Starts from the nearest snapshot at or before the index and replays the events from there. If
// chunks 0 and 4 have snapshots, an index in chunk 6 replays 4, 5 and part of 6. The oldest kept
// chunk must have a snapshot, which append and admit see to.
KeptState Frozen::states_at(uint64_t index) const {
  if (empty()) return KeptState(1);
  if (index < first()) index = first();
  size_t c = chunk_index(index);
  while (c > 0 && !chunks_[c]->start) c--;
  KeptState states = *chunks_[c]->start;
  apply(states, chunks_[c]->first, index);
  return states;
}

// Walks like states_at but reads just the shown byte of each event, so no payload is decoded.
std::vector<uint8_t> Frozen::leds_at(uint64_t index, int count) const {
  std::vector<uint8_t> leds(static_cast<size_t>(std::max(count, 0)));
  if (empty()) return leds;
  if (index < first()) index = first();
  size_t c = chunk_index(index);
  while (c > 0 && !chunks_[c]->start) c--;
  const KeptState& start = *chunks_[c]->start;
  for (size_t n = 0; n < leds.size(); n++) leds[n] = start[static_cast<uint16_t>(n)].leds;
  for (; c < chunks_.size() && chunks_[c]->first < index; c++) {
    const Chunk& chunk = *chunks_[c];
    // Only the chunk that holds the index is cut short: one that begins at 200, asked for index
    // 250, gives its first 50 events.
    size_t stop = static_cast<size_t>(std::min<uint64_t>(index - chunk.first, chunk.events.size()));
    for (size_t i = 0; i < stop; i++) {
      const Kept& k = chunk.events[i];
      if ((k.shown & SHOWN_CHANGED) != 0 && k.node < leds.size()) leds[k.node] = k.shown & plexa::ALL_LEDS;
    }
  }
  return leds;
}

// --- History

History::History(size_t budget, bool keep_first) : budget_(budget), keep_first_(keep_first) { reset(); }

// Views already handed out keep their chunks through shared pointers. The first snapshot is left
// to the first append, which knows the node limit.
void History::reset() {
  std::lock_guard g(lock_);
  sealed_.clear();
  open_ = Chunk{};
  frozen_.reset();
  memory_ = 0;
  since_snapshot_ = 0;
  end_ = 0;
  messages_ = 0;
  dropped_ = false;
  full_ = false;
}

// Covers sealed chunks only. They no longer change, so removing one subtracts exactly what adding
// it put in.
void History::count(const Chunk& c, int sign) {
  size_t m = c.memory() + (c.start ? states_memory(*c.start) : 0);
  memory_ = sign > 0 ? memory_ + m : memory_ - m;
}

// Whether `cost` bytes more fit; a live history lets whole stretches go from its start, each
// from one snapshot to the next, keeping at least the one the open chunk belongs to. The
// open chunk counts what it holds; what its vectors hold in reserve is at most one chunk more.
bool History::admit(size_t cost) {
  // Once one event is refused all later ones are, even smaller ones, so the kept beginning has no
  // gap. Only reset clears this.
  if (full_) return false;
  auto used = [&] { return memory_ + open_.memory() + cost; };
  if (used() <= budget_) return true;
  if (keep_first_) {
    full_ = true;
    return false;
  }
  while (used() > budget_ && !sealed_.empty()) {
    // The search skips chunk 0, whose own snapshot goes with it. If chunks 0 and 3 have snapshots,
    // 0 to 2 go and 3 becomes the front.
    size_t next = 1;
    while (next < sealed_.size() && !sealed_[next]->start) next++;
    if (next == sealed_.size() && !open_.start) break;  // the open chunk needs its stretch's start
    for (size_t i = 0; i < next; i++) count(*sealed_[i], -1);
    sealed_.erase(sealed_.begin(), sealed_.begin() + static_cast<ptrdiff_t>(next));
    dropped_ = true;
  }
  // A live history takes the event even if it is still over budget with nothing left to drop.
  return true;
}

// Called with the lock held and end_ and messages_ already moved past the last event, as the next
// chunk takes its start from them. `after` is the state between the two chunks, hence usable as
// the next one's snapshot.
void History::seal(const KeptState& after) {
  open_.events.shrink_to_fit();
  open_.bytes.shrink_to_fit();
  open_.packets.shrink_to_fit();
  open_.packet_nodes.shrink_to_fit();
  open_.why.shrink_to_fit();
  auto sealed = std::make_shared<const Chunk>(std::move(open_));
  count(*sealed, +1);
  sealed_.push_back(sealed);
  open_ = Chunk{};
  open_.first = end_;
  open_.messages = messages_;
  if (since_snapshot_ >= snapshot_every(after)) {
    open_.start = std::make_shared<const KeptState>(after);
    since_snapshot_ = 0;
  }
}

// The bytes one more event takes, its chunk's snapshot with it when it will be the last of
// its chunk and one is due.
size_t History::cost(size_t bytes, const KeptState& after) const {
  size_t c = sizeof(Kept) + bytes;
  // The +1 on both sides stands for the event about to be added, matching what seal will see once
  // append has counted it.
  if (open_.events.size() + 1 >= CHUNK_EVENTS && since_snapshot_ + 1 >= snapshot_every(after)) c += states_memory(after);
  return c;
}

// Grows with the node count because a snapshot does too, which keeps snapshots from outweighing
// the events between them.
size_t History::snapshot_every(const KeptState& after) {
  return std::max(SNAPSHOT_EVENTS, SNAPSHOT_EVENTS_PER_NODE * static_cast<size_t>(std::max(after.nodeCount(), 0)));
}

bool History::append(const plexa::Event& event, const KeptState& after, uint8_t shown,
                     const plexa::Packet* packet) {
  std::lock_guard g(lock_);
  size_t bytes = std::holds_alternative<plexa::DebugText>(event.payload)
                     ? sizeof(uint16_t) + std::get<plexa::DebugText>(event.payload).text.size()
                     : static_cast<size_t>(std::max(eventPayloadSize(event.header.msgType), 0));
  if (packet != nullptr) {
    // Each node of a packet takes two bytes in packet_nodes and one in why: four received and one
    // missed add 15.
    bytes += sizeof(KeptPacket) + 3 * (packet->received.size() + packet->missed.size());
  }
  // Tested before anything is stored, so a refused event leaves no partial record.
  if (!admit(cost(bytes, after))) return false;
  // A blank state, since `after` already includes this event and replay would apply it twice.
  if (end_ == 0 && open_.events.empty() && !open_.start) open_.start = std::make_shared<const KeptState>(after.limit());
  // ref is the size of bytes before the payload is appended, which is where it will begin.
  Kept k{event.header.time, static_cast<uint32_t>(open_.bytes.size()), event.header.moteID,
         static_cast<uint8_t>(plexa::typeOf(event.payload)), shown};
  keep_payload(event.payload, open_.bytes);
  if (packet != nullptr) {
    // events.size() is the index this event gets below. Packets therefore stay sorted by event, as
    // the cursor's binary search needs.
    open_.packets.push_back({static_cast<uint32_t>(open_.events.size()), static_cast<uint32_t>(open_.packet_nodes.size()),
                             static_cast<uint16_t>(std::min<size_t>(packet->received.size(), UINT16_MAX)),
                             static_cast<uint16_t>(std::min<size_t>(packet->missed.size(), UINT16_MAX)), packet->known});
    const KeptPacket& kp = open_.packets.back();
    for (size_t i = 0; i < kp.received; i++) {
      open_.packet_nodes.push_back(packet->received[i]);
      // A filler that keeps why in step with packet_nodes, so one offset serves both.
      open_.why.push_back(0);
    }
    for (size_t i = 0; i < kp.missed; i++) {
      open_.packet_nodes.push_back(packet->missed[i].first);
      open_.why.push_back(static_cast<uint8_t>(packet->missed[i].second));
    }
  }
  open_.events.push_back(k);
  end_++;
  since_snapshot_++;
  if (k.type == AM_DEBUGMSGEVENT) messages_++;
  // The cached view lacks this event; the next freeze builds a new one.
  frozen_.reset();
  if (open_.events.size() >= CHUNK_EVENTS) seal(after);
  return true;
}

bool History::append_switch(uint16_t node, bool on, int64_t time, const KeptState& after, uint8_t shown) {
  std::lock_guard g(lock_);
  if (!admit(cost(0, after))) return false;
  if (end_ == 0 && open_.events.empty() && !open_.start) open_.start = std::make_shared<const KeptState>(after.limit());
  // A switch has no payload: ref marks a place where nothing was written for it.
  open_.events.push_back({time, static_cast<uint32_t>(open_.bytes.size()), node, on ? KEPT_TURNED_ON : KEPT_TURNED_OFF,
                          shown});
  end_++;
  since_snapshot_++;
  frozen_.reset();
  if (open_.events.size() >= CHUNK_EVENTS) seal(after);
  return true;
}

std::shared_ptr<const Frozen> History::freeze() {
  std::lock_guard g(lock_);
  // Calls with no append between them share one view.
  if (frozen_) return frozen_;
  std::vector<std::shared_ptr<const Chunk>> chunks = sealed_;
  // Sealed chunks are shared, but the open one is copied because it goes on changing. That bounds
  // the copying to one chunk.
  if (!open_.events.empty()) chunks.push_back(std::make_shared<const Chunk>(open_));
  frozen_ = std::make_shared<const Frozen>(std::move(chunks), dropped_, memory_ + open_.memory());
  return frozen_;
}

uint64_t History::end() {
  std::lock_guard g(lock_);
  return end_;
}

size_t History::memory() {
  std::lock_guard g(lock_);
  return memory_ + open_.memory();
}

History::Span History::span() {
  std::lock_guard g(lock_);
  Span s;
  s.end = end_;
  s.dropped = dropped_;
  // The open chunk is the oldest only while nothing is sealed; with no events at all, the span
  // keeps its defaults and end.
  const Chunk* front = !sealed_.empty() ? sealed_.front().get() : !open_.events.empty() ? &open_ : nullptr;
  if (front == nullptr) return s;
  s.first = front->first;
  s.first_time = front->events.front().time;
  // Right after a seal the open chunk is empty, so the last time comes from the newest sealed one.
  s.last_time = !open_.events.empty() ? open_.events.back().time : sealed_.back()->events.back().time;
  return s;
}

// Turns true when a history that keeps its beginning first refuses an event, not when it merely
// reaches its budget.
bool History::full() {
  std::lock_guard g(lock_);
  return full_;
}

}  // namespace web
