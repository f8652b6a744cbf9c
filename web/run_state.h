// What the bridge knows of the run it follows: each node's LEDs, counter and power, the
// messages not yet sent to pages, and the totals behind the rates. The event thread
// writes it one message at a time; the network thread takes a batch about 30 times a
// second. One mutex guards it all, held for a few hundred nanoseconds at a time.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/page_command.h"

namespace web {

enum class RunStatus { waiting, running, paused, ended };
const char* status_name(RunStatus s);

enum class Power : uint8_t { unknown, on, off };

struct NodeView {
  uint8_t leds = 0;  // bit 0 green, bit 1 red, bit 2 yellow, as the counter shows them
  int32_t counter = 0;
  Power power = Power::unknown;
};

struct LogLine {
  int64_t time;
  uint16_t node;
  std::string text;  // without its trailing newline
};

// What the pages are sent in one tick.
struct Batch {
  uint64_t run = 0;  // counts simulator connections; a page starts afresh when it changes
  RunStatus status = RunStatus::waiting;
  int node_count = 0;        // from the start-up event, or one more than the highest node seen
  int64_t time = 0;          // simulated time of the latest message
  uint64_t messages = 0;     // messages of this run so far
  std::vector<LogLine> log;  // in arrival order
  uint64_t dropped = 0;      // messages after the log's last that found the pending log full
  std::vector<std::pair<uint16_t, NodeView>> changed;
};

class RunState {
 public:
  // Messages wait for the next batch in a log of at most `max_pending` bytes: one that
  // finds it full is counted in the batch's `dropped` (it still moves its node).
  explicit RunState(size_t max_pending = 8u << 20) : max_pending_(max_pending) {}

  // A new run waits, at most a second, until the batch that carries the last run's end has
  // been taken: starting afresh clears the log, and the last lines of the run before must
  // reach the pages first.
  void begin_run();
  void end_run();
  void set_node_count(int n);
  void set_paused(bool paused);
  // One debug message; `text` may end in a newline.
  void on_message(int64_t time, uint16_t node, std::string_view text);
  // A turn-off or turn-on that the simulator has taken.
  void node_switched(uint16_t node, bool on);

  Batch take_batch();
  // Every node seen so far, for a page that has just connected or fell behind.
  std::vector<std::pair<uint16_t, NodeView>> snapshot();
  int64_t latest_time();

 private:
  void touch(uint16_t node);

  std::mutex lock_;
  std::condition_variable end_taken_;
  bool end_untaken_ = false;  // the last run ended and no batch has told it yet
  uint64_t run_ = 0;
  RunStatus status_ = RunStatus::waiting;
  bool paused_ = false;
  int announced_nodes_ = 0;
  int highest_seen_ = -1;
  int64_t time_ = 0;
  uint64_t messages_ = 0;
  std::array<NodeView, ZIRNODES> nodes_{};
  std::array<bool, ZIRNODES> dirty_{};
  // A node turned off may still print what its last event began; from a second of
  // simulated time after the command on, its messages mean someone turned it on again.
  std::array<int64_t, ZIRNODES> off_since_{};
  std::vector<uint16_t> dirty_list_;
  std::vector<LogLine> log_;
  const size_t max_pending_;
  size_t pending_ = 0;   // bytes of log_, counting each line's record
  uint64_t dropped_ = 0;
};

}  // namespace web
