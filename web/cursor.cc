// Seeks, steps and playing over a frozen history.
#include "web/cursor.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace web {

namespace {

bool among(const std::vector<bool>& nodes, uint16_t node) { return nodes.empty() || (node < nodes.size() && nodes[node]); }

// A packet is a node's when the node sent it, was its address, received it or missed it.
bool packet_among(const std::vector<bool>& nodes, const Chunk& c, const KeptPacket& p) {
  if (nodes.empty() || among(nodes, p.from)) return true;
  const uint16_t addr = p.message.addr;
  if (addr < nodes.size() && nodes[addr]) return true;
  for (size_t i = p.nodes; i < size_t{p.nodes} + p.received + p.missed; i++) {
    if (among(nodes, c.packet_nodes[i])) return true;
  }
  return false;
}

// The packet an event of a chunk made whole, when the live path gave it one.
const KeptPacket* packet_of(const Chunk& c, size_t i) {
  auto it = std::lower_bound(c.packets.begin(), c.packets.end(), i,
                             [](const KeptPacket& p, size_t e) { return p.event < e; });
  return it != c.packets.end() && it->event == i ? &*it : nullptr;
}

// The events that can make a packet whole: a radio-sent event without records; with them a
// frame that reaches no node, or the last reception of one.
bool carries_packets(uint8_t type) {
  return type == AM_RADIOMSGSENTEVENT || type == AM_RECEPTIONEVENT || type == AM_FRAMEEVENT;
}

}  // namespace

Cursor::Cursor(std::shared_ptr<const Frozen> history, uint64_t run, int node_count)
    : history_(std::move(history)), run_(run), node_count_(node_count), states_(history_->states_at(0)) {
  index_ = history_->first();
  time_ = history_->first_time();
}

void Cursor::set_filter(std::vector<bool> log_nodes, std::vector<bool> radio_nodes) {
  log_nodes_ = std::move(log_nodes);
  radio_nodes_ = std::move(radio_nodes);
}

Batch Cursor::base() {
  Batch b;
  b.run = run_;
  b.status = playing_ ? RunStatus::running : RunStatus::paused;
  b.node_count = node_count_ > 0 ? node_count_ : states_.nodeCount();
  b.time = time_;
  b.messages = history_->messages_before(index_);
  b.speed = speed_;
  b.shown = index_;
  const Frozen& h = *history_;
  b.history = History::Span{h.first(), h.end(), h.first_time(), h.last_time(), h.dropped()};
  return b;
}

Batch Cursor::seek(int64_t time) {
  const Frozen& h = *history_;
  time = std::clamp(time, h.first_time(), std::max(h.first_time(), h.last_time()));
  return seek_index(h.index_after(time), time);
}

Batch Cursor::seek_index(uint64_t index, int64_t time) {
  const Frozen& h = *history_;
  index = std::clamp(index, h.first(), h.end());
  states_ = h.states_at(index);
  index_ = index;
  time_ = time;
  anchor_wall_ = Clock::now();
  anchor_time_ = time_;
  samples_.clear();

  Batch b = base();
  b.reset = true;
  int count = b.node_count;
  b.changed = all_nodes(count);
  b.figures = states_.figures().all();

  // The log and the radio log up to here: the latest lines and packets of the nodes the page
  // filters on, however far back they go.
  h.back_from(index, [&](const Chunk& c, size_t i) {
    if (!among(log_nodes_, c.events[i].node)) return true;
    if (auto e = c.event(i)) {
      if (auto line = log_line_of(*e)) b.log.push_back(std::move(*line));
    }
    return b.log.size() < LOG_WINDOW;
  });
  std::reverse(b.log.begin(), b.log.end());
  // Those of the last simulated second all, whatever the filter: the network view draws them.
  const int64_t recent = time_ - TICKS_PER_SECOND;
  h.back_from(index, [&](const Chunk& c, size_t i) {
    if (carries_packets(c.events[i].type)) {
      const KeptPacket* p = packet_of(c, i);
      if (p != nullptr && (p->time >= recent || packet_among(radio_nodes_, c, *p))) {
        b.packets.push_back(c.packet(static_cast<size_t>(p - c.packets.data())));
      }
    }
    return b.packets.size() < RADIO_WINDOW;
  });
  std::reverse(b.packets.begin(), b.packets.end());

  // The timelines of the last minute or so: what each node showed at its start, then each change.
  int64_t since = std::max(h.first_time(), time_ - LED_WINDOW);
  h.back_from(index, [&](const Chunk& c, size_t i) {
    const Kept& k = c.events[i];
    if (k.time <= since) return false;
    if ((k.shown & SHOWN_CHANGED) != 0) b.leds.push_back({k.time, k.node, static_cast<uint8_t>(k.shown & plexa::ALL_LEDS)});
    if (b.leds.size() < LED_WINDOW_CHANGES) return true;
    since = k.time;
    return false;
  });
  std::erase_if(b.leds, [&](const LedChange& c) { return c.time <= since; });
  std::reverse(b.leds.begin(), b.leds.end());
  std::vector<uint8_t> start = h.leds_at(h.index_after(since), count);
  std::vector<LedChange> at_start;
  for (size_t n = 0; n < start.size(); n++) {
    if (start[n] != 0) at_start.push_back({since, static_cast<uint16_t>(n), start[n]});
  }
  b.leds.insert(b.leds.begin(), at_start.begin(), at_start.end());
  b.since = since;
  // The radio's rows of the same stretch, of the nodes the radio log filters on (the page's
  // selected nodes, whose rows its timeline shows, unless it typed others): the newest
  // changes, as many as a reply takes. Every node's would be most of the reply, for no row.
  if (!radio_nodes_.empty()) {
    h.back_from(index, [&](const Chunk& c, size_t i) {
      const Kept& k = c.events[i];
      if (k.time <= since) return false;
      if (k.type != AM_RADIOSTATEEVENT || !among(radio_nodes_, k.node)) return true;
      if (auto e = c.event(i)) {
        if (auto r = radio_change_of(*e)) b.radio_changes.push_back(*r);
      }
      return b.radio_changes.size() < RADIO_WINDOW_CHANGES;
    });
    std::reverse(b.radio_changes.begin(), b.radio_changes.end());
  }
  return b;
}

std::vector<std::pair<uint16_t, NodeView>> Cursor::all_nodes(int count) const {
  std::vector<std::pair<uint16_t, NodeView>> all;
  for (int n = 0; n < count && n < PAGE_NODE_LIMIT; n++) {
    const plexa::NodeState& s = states_[static_cast<uint16_t>(n)];
    if (worth_telling(s)) all.emplace_back(static_cast<uint16_t>(n), view_of(s));
  }
  return all;
}

Batch Cursor::catch_up(uint64_t from, uint64_t to, int64_t time) {
  const Frozen& h = *history_;
  from = std::clamp(from, h.first(), h.end());
  states_ = h.states_at(from);
  index_ = from;
  time_ = from > h.first() ? h.at(from - 1).time : h.first_time();
  Batch b = advance(to, time);
  b.changed = all_nodes(b.node_count);
  b.figures = states_.figures().all();
  return b;
}

Batch Cursor::advance(uint64_t to, int64_t time) {
  const Frozen& h = *history_;
  to = std::clamp(to, index_, h.end());
  std::vector<bool> dirty;
  std::vector<uint16_t> order;
  bool figures = false;
  Batch told;
  h.apply(states_, index_, to, [&](const Chunk& c, size_t i, const plexa::Event* e, uint32_t changed) {
    const Kept& k = c.events[i];
    if (e != nullptr) {
      if (auto line = log_line_of(*e)) told.log.push_back(std::move(*line));
      if (carries_packets(k.type)) {
        if (const KeptPacket* p = packet_of(c, i)) told.packets.push_back(c.packet(static_cast<size_t>(p - c.packets.data())));
      }
      if (auto r = radio_change_of(*e)) told.radio_changes.push_back(*r);
    }
    if ((k.shown & SHOWN_CHANGED) != 0) told.leds.push_back({k.time, k.node, static_cast<uint8_t>(k.shown & plexa::ALL_LEDS)});
    if ((changed & plexa::CHANGED_FIGURES) != 0) figures = true;
    if ((changed & ~(plexa::CHANGED_NODE_COUNT | plexa::CHANGED_FIGURES)) != 0 && k.node < PAGE_NODE_LIMIT) {
      if (dirty.size() <= k.node) dirty.resize(size_t{k.node} + 1);
      if (!dirty[k.node]) {
        dirty[k.node] = true;
        order.push_back(k.node);
      }
    }
  });
  index_ = to;
  time_ = std::max(time, time_);
  Batch b = base();
  b.log = std::move(told.log);
  b.packets = std::move(told.packets);
  b.leds = std::move(told.leds);
  b.radio_changes = std::move(told.radio_changes);
  for (uint16_t n : order) b.changed.emplace_back(n, view_of(states_[n]));
  if (figures) b.figures = states_.figures().all();
  return b;
}

Batch Cursor::step_message() {
  const Frozen& h = *history_;
  if (index_ >= h.end()) return advance(index_, time_);
  return advance(index_ + 1, h.at(index_).time);
}

Batch Cursor::step_second() {
  const Frozen& h = *history_;
  int64_t to = std::min(time_ + TICKS_PER_SECOND, std::max(time_, h.last_time()));
  return advance(h.index_after(to), to);
}

Batch Cursor::back_message() {
  const Frozen& h = *history_;
  if (index_ <= h.first()) return seek_index(index_, time_);
  uint64_t to = index_ - 1;
  return seek_index(to, to > h.first() ? h.at(to - 1).time : h.first_time());
}

Batch Cursor::back_second() { return seek(time_ - TICKS_PER_SECOND); }

void Cursor::play(Clock::time_point now) {
  if (index_ >= history_->end()) return;  // at the end: nothing left to play
  playing_ = true;
  anchor_wall_ = now;
  anchor_time_ = time_;
  samples_.clear();
}

void Cursor::pause() {
  playing_ = false;
  samples_.clear();
}

void Cursor::set_speed(double speed, Clock::time_point now) {
  speed_ = speed;
  anchor_wall_ = now;
  anchor_time_ = time_;
}

Batch Cursor::tick(Clock::time_point now) {
  if (!playing_) return base();
  const Frozen& h = *history_;
  uint64_t to;
  int64_t time;
  if (speed_ > 0) {
    double ran = std::chrono::duration<double>(now - anchor_wall_).count() * speed_ * TICKS_PER_SECOND;
    time = std::min(anchor_time_ + static_cast<int64_t>(ran), std::max(time_, h.last_time()));
    to = h.index_after(time);
  } else {
    to = std::min<uint64_t>(index_ + MAX_EVENTS_PER_TICK, h.end());
    time = to > index_ ? h.at(to - 1).time : time_;
  }
  if (to >= h.end()) playing_ = false;  // the end: it stops there, paused
  Batch b = advance(to, time);
  samples_.push_back({now, time_, b.messages});
  while (samples_.size() > 2 && now - samples_[1].wall >= std::chrono::seconds(1)) samples_.pop_front();
  return b;
}

Rates Cursor::rates(Clock::time_point now) {
  if (!playing_ || samples_.size() < 2) return Rates{};
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  double wall = std::chrono::duration<double>(now - first.wall).count();
  if (wall <= 0.2) return Rates{};
  return Rates{static_cast<double>(last.time - first.time) / TICKS_PER_SECOND / wall,
               static_cast<double>(last.messages - first.messages) / wall};
}

}  // namespace web
