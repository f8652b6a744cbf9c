// A page's own place in a history: a replay, or a live run looked back over. It holds the
// node states after the events before its place and moves on from there as it plays or
// steps, telling the page what changed in batches like the live run's; a seek tells the
// page the whole picture at once. Made and used on the network thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "web/history.h"
#include "web/page_state.h"
#include "web/run_state.h"

namespace web {

// What a seek tells a page of the time before its moment.
inline constexpr size_t LOG_WINDOW = 20000;        // log lines
inline constexpr size_t RADIO_WINDOW = 5000;       // radio packets
inline constexpr int64_t LED_WINDOW = 60 * TICKS_PER_SECOND;  // of the timelines, at most
inline constexpr size_t LED_WINDOW_CHANGES = 100000;
inline constexpr size_t RADIO_WINDOW_CHANGES = 100000;  // radio-state changes, in the same stretch
// Playing as fast as it goes: the events one batch moves on by.
inline constexpr size_t MAX_EVENTS_PER_TICK = 20000;
// A page that comes back to the present is told what it missed when it was no more than this
// many events; else it is given the whole picture, as by a seek.
inline constexpr uint64_t MAX_CATCH_UP = 100000;

class Cursor {
 public:
  using Clock = std::chrono::steady_clock;

  // `node_count`: the nodes a page lays out (a replay's whole count), or 0 for the count the
  // node states say at each moment.
  Cursor(std::shared_ptr<const Frozen> history, uint64_t run, int node_count);

  // The nodes whose log lines and radio packets a seek gives of the time before its moment,
  // as far back as they go: the page's filters. Empty: every node's.
  void set_filter(std::vector<bool> log_nodes, std::vector<bool> radio_nodes);

  // The whole picture just after every event at or before `time`, or before event `index`
  // (at `time`, the moment it shows): a batch with `reset` set, its nodes every one seen.
  Batch seek(int64_t time);
  Batch seek_index(uint64_t index, int64_t time);
  // What changed between event `from` and event `to` (at `time`), for a page that holds the
  // picture up to `from`: its log, timelines and radio log go on, and its nodes are told whole.
  Batch catch_up(uint64_t from, uint64_t to, int64_t time);
  // Back by one event or one simulated second: a seek.
  Batch back_message();
  Batch back_second();
  // On by one event or one simulated second: what changed.
  Batch step_message();
  Batch step_second();

  void play(Clock::time_point now);
  void pause();
  bool playing() const { return playing_; }
  void set_speed(double speed, Clock::time_point now);  // 0: as fast as batches go
  double speed() const { return speed_; }
  // While playing, what changed since the last tick.
  Batch tick(Clock::time_point now);
  // Where it stands, with nothing that changed.
  Batch state() { return base(); }

  int64_t time() const { return time_; }
  uint64_t index() const { return index_; }
  const Frozen& history() const { return *history_; }
  Rates rates(Clock::time_point now);

 private:
  Batch base();
  Batch advance(uint64_t to, int64_t time);
  std::vector<std::pair<uint16_t, NodeView>> all_nodes(int count) const;

  std::shared_ptr<const Frozen> history_;
  std::vector<bool> log_nodes_;
  std::vector<bool> radio_nodes_;
  const uint64_t run_;
  const int node_count_;
  KeptState states_;
  uint64_t index_ = 0;
  int64_t time_ = 0;
  bool playing_ = false;
  double speed_ = 1;
  Clock::time_point anchor_wall_{};
  int64_t anchor_time_ = 0;
  struct Sample {
    Clock::time_point wall;
    int64_t time;
    uint64_t messages;
  };
  std::deque<Sample> samples_;  // the last second or so of playing, for the rates
};

}  // namespace web
