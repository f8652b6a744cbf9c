// What the bridge knows of the run it follows: each node's LEDs, counter and power, the
// messages and LED changes not yet sent to pages, and the totals behind the rates. The event thread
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

// not_booted: nothing of the node has been seen in this run, and no page turned it on.
enum class Power : uint8_t { not_booted, on, off };

struct NodeView {
  uint8_t leds = 0;  // bit 0 green, bit 1 red, bit 2 yellow, as the counter shows them
  int32_t counter = 0;
  Power power = Power::not_booted;
};

// The LEDs a node shows: none while it is off, whatever its last messages said.
uint8_t shown_leds(const NodeView& n);

struct LogLine {
  int64_t time;
  uint16_t node;
  std::string text;  // without its trailing newline
  uint8_t lit = 0;   // the LED bit this message turned on, 0 for any other message
};

// A change of what a node shows, for the pages' timelines: every LED message that
// changed it, and the moments a node went off or on.
struct LedChange {
  int64_t time;
  uint16_t node;
  uint8_t leds;  // shown_leds after the change
};

// What the pages are sent in one tick.
struct Batch {
  uint64_t run = 0;  // counts simulator connections; a page starts afresh when it changes
  RunStatus status = RunStatus::waiting;
  int node_count = 0;        // from the start-up event, or one more than the highest node seen
  int64_t time = 0;          // simulated time of the latest message
  uint64_t messages = 0;     // messages of this run so far
  double speed = 0;          // the bridge's pace, simulated seconds per second; 0 unpaced
  std::vector<LogLine> log;  // in arrival order
  std::vector<LedChange> leds;  // in time order
  std::vector<std::pair<uint16_t, NodeView>> changed;
};

class RunState {
 public:
  // A new run waits, at most a second, until the batch that carries the last run's end has
  // been taken: starting afresh clears the log, and the last lines of the run before must
  // reach the pages first.
  void begin_run();
  void end_run();
  void set_node_count(int n);
  void set_paused(bool paused);
  void set_speed(double speed);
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
  void shown_change(uint16_t node, int64_t time, uint8_t before);

  std::mutex lock_;
  std::condition_variable end_taken_;
  bool end_untaken_ = false;  // the last run ended and no batch has told it yet
  uint64_t run_ = 0;
  RunStatus status_ = RunStatus::waiting;
  bool paused_ = false;
  double speed_ = 0;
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
  std::vector<LedChange> led_log_;
};

}  // namespace web
