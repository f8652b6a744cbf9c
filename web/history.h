// What the bridge keeps of a run for pages that look back over it: every event in order,
// in chunks of CHUNK_EVENTS, each chunk's texts and records in one string, with the node
// states before the first event of every few chunks. The state at any event costs one copy
// of those states and the replay of at most one stretch between two of them.
// The event thread appends; any thread freezes, and reads what it froze without a lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/plexa/node_state.h"
#include "client/plexa/radio_traffic.h"

namespace web {

// The state the history keeps at its snapshots and a page's place replays event by event:
// the node states as the live path reads them. A later kind of per-node state (an attribute,
// a relation to another node, a figure) joins them here, with what its events do to it.
using KeptState = plexa::NodeStates;

inline constexpr size_t CHUNK_EVENTS = 4096;
// A snapshot of the node states at least this often; more seldom when the states are large
// beside the events (8 events a node), so that snapshots never take most of the memory.
inline constexpr size_t SNAPSHOT_EVENTS = 65536;
inline constexpr size_t SNAPSHOT_EVENTS_PER_NODE = 8;

// Kinds of kept events beside the protocol's event types: a page's turn-on or turn-off
// that the simulator took.
inline constexpr uint8_t KEPT_TURNED_ON = 254;
inline constexpr uint8_t KEPT_TURNED_OFF = 255;
inline constexpr uint8_t SHOWN_CHANGED = 0x80;  // in Kept::shown: what the node shows changed

// One event as kept: 16 bytes, its text or record in the chunk's bytes.
struct Kept {
  int64_t time;
  uint32_t ref;   // where in the chunk's bytes: a debug text (2 bytes of length, then the text), or the payload record
  uint16_t node;
  uint8_t type;   // the event type number, or KEPT_TURNED_ON / KEPT_TURNED_OFF
  uint8_t shown;  // SHOWN_CHANGED when it changed the node's LEDs on a page; the low 3 bits: the LEDs after it
};
static_assert(sizeof(Kept) == 16);

// A radio packet as the live path read it: who received it and who missed it.
struct KeptPacket {
  uint32_t event;     // its radio-sent event, by place in the chunk
  uint32_t nodes;     // where its nodes begin in the chunk's packet_nodes: the receivers, then the missers
  uint16_t received;
  uint16_t missed;
  bool known;
};

struct Chunk {
  uint64_t first = 0;     // number of its first event, counted from the run's first
  uint64_t messages = 0;  // debug messages before its first event, in the run
  std::vector<Kept> events;
  std::string bytes;
  std::vector<KeptPacket> packets;
  std::vector<uint16_t> packet_nodes;
  std::vector<uint8_t> why;  // beside packet_nodes: a misser's plexa::Miss (0 beside a receiver)
  std::shared_ptr<const KeptState> start;  // the node states before its first event, on every few chunks

  // The event as it came (none for a turn-on or turn-off).
  std::optional<plexa::Event> event(size_t i) const;
  std::string_view text(size_t i) const;  // a debug event's text, line end and all
  plexa::Packet packet(size_t k) const;
  size_t memory() const;  // without the start states, which chunks may share
};

// The kept events as they were when frozen. Numbers count from the run's first event;
// first() is above 0 once a live history has let its oldest go.
class Frozen {
 public:
  explicit Frozen(std::vector<std::shared_ptr<const Chunk>> chunks, bool dropped, size_t memory);

  bool empty() const { return chunks_.empty(); }
  uint64_t first() const { return empty() ? end_ : chunks_.front()->first; }
  uint64_t end() const { return end_; }
  int64_t first_time() const;
  int64_t last_time() const;
  bool dropped() const { return dropped_; }  // older events were let go
  size_t memory() const { return memory_; }

  // Events [first(), index) are those at or before `time`: the index of the first later one.
  uint64_t index_after(int64_t time) const;
  const Kept& at(uint64_t index) const;
  const Chunk& chunk_of(uint64_t index) const;
  // Debug messages among the events before `index`, in the run.
  uint64_t messages_before(uint64_t index) const;

  // The node states after the events before `index`: the nearest snapshot and the events since.
  KeptState states_at(uint64_t index) const;
  // Applies events [from, to) to `states`; `each` (when given) hears of each one as
  // (chunk, place in it, the event or null for a turn-on or turn-off, what it changed).
  template <class Each>
  void apply(KeptState& states, uint64_t from, uint64_t to, Each each) const;
  void apply(KeptState& states, uint64_t from, uint64_t to) const {
    apply(states, from, to, [](const Chunk&, size_t, const plexa::Event*, uint32_t) {});
  }
  // Calls `f(chunk, place)` for the events before `index`, the latest first, while it
  // returns true.
  template <class F>
  void back_from(uint64_t index, F f) const;

  // What nodes show (their LEDs) after the events before `index`, from the nearest snapshot
  // and the events' shown bits, without replaying them: for every node below `count`.
  std::vector<uint8_t> leds_at(uint64_t index, int count) const;

 private:
  size_t chunk_index(uint64_t index) const;

  std::vector<std::shared_ptr<const Chunk>> chunks_;
  uint64_t end_ = 0;
  bool dropped_ = false;
  size_t memory_ = 0;
};

class History {
 public:
  // `budget`: bytes the kept events may take. A live history lets its oldest stretches go
  // to stay within it; a replay's (`keep_first`) takes no event past it.
  explicit History(size_t budget, bool keep_first = false);

  void reset();  // a new run
  // One event the live path has just taken: `after` is the node states it left, `shown` as
  // in Kept, `packet` the packet of a radio-sent event. False when a replay's history is full.
  bool append(const plexa::Event& event, const KeptState& after, uint8_t shown, const plexa::Packet* packet);
  bool append_switch(uint16_t node, bool on, int64_t time, const KeptState& after, uint8_t shown);

  std::shared_ptr<const Frozen> freeze();
  uint64_t end();
  size_t memory();
  size_t budget() const { return budget_; }
  bool full();  // a replay's history that refused an event

  // What a page's slider spans, without freezing.
  struct Span {
    uint64_t first = 0;  // the oldest event kept
    uint64_t end = 0;
    int64_t first_time = 0;
    int64_t last_time = 0;
    bool dropped = false;  // older events were let go
  };
  Span span();

 private:
  bool admit(size_t cost);
  size_t cost(size_t bytes, const KeptState& after) const;
  static size_t snapshot_every(const KeptState& after);
  void seal(const KeptState& after);
  void count(const Chunk& c, int sign);

  const size_t budget_;
  const bool keep_first_;
  std::mutex lock_;
  std::vector<std::shared_ptr<const Chunk>> sealed_;
  Chunk open_;
  std::shared_ptr<const Frozen> frozen_;  // the last freeze, while nothing was appended since
  size_t memory_ = 0;          // of the sealed chunks and their snapshots
  size_t since_snapshot_ = 0;  // events since the last snapshot
  uint64_t end_ = 0;
  uint64_t messages_ = 0;
  bool dropped_ = false;
  bool full_ = false;
};

// --- the template's body

template <class Each>
void Frozen::apply(KeptState& states, uint64_t from, uint64_t to, Each each) const {
  if (from < first()) from = first();
  if (to > end_) to = end_;
  if (from >= to) return;
  for (size_t c = chunk_index(from); c < chunks_.size() && chunks_[c]->first < to; c++) {
    const Chunk& chunk = *chunks_[c];
    size_t i = from > chunk.first ? static_cast<size_t>(from - chunk.first) : 0;
    size_t stop = static_cast<size_t>(std::min<uint64_t>(to - chunk.first, chunk.events.size()));
    for (; i < stop; i++) {
      const Kept& k = chunk.events[i];
      if (k.type == KEPT_TURNED_ON || k.type == KEPT_TURNED_OFF) {
        each(chunk, i, nullptr, states.switched(k.node, k.type == KEPT_TURNED_ON, k.time));
      } else if (auto e = chunk.event(i)) {
        each(chunk, i, &*e, states.apply(*e));
      }
    }
  }
}

template <class F>
void Frozen::back_from(uint64_t index, F f) const {
  if (index > end_) index = end_;
  if (index <= first()) return;
  for (size_t c = chunk_index(index - 1) + 1; c-- > 0;) {
    const Chunk& chunk = *chunks_[c];
    size_t i = static_cast<size_t>(std::min<uint64_t>(index - chunk.first, chunk.events.size()));
    while (i-- > 0) {
      if (!f(chunk, i)) return;
    }
  }
}

}  // namespace web
