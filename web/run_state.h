// What the bridge knows of the run it follows: each node's state as the client library's
// one reading of node messages tells it, the messages and LED changes not yet sent to
// pages, and the totals behind the rates. The event thread writes it one event at a time;
// the network thread takes a batch about 30 times a second. One mutex guards it all, held
// for a few hundred nanoseconds at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/plexa/node_state.h"
#include "client/plexa/radio_traffic.h"
#include "web/history.h"

namespace web {

// The nodes a page can show: every number the protocol can carry but the broadcast address,
// whatever the node limit this bridge was built with (that limit is for commands).
inline constexpr int PAGE_NODE_LIMIT = 65535;

enum class RunStatus { waiting, running, paused, ended };
const char* status_name(RunStatus s);

// What a page is told of one node. Power::unknown: nothing of the node has been seen in
// this run (it has not booted, as far as anyone can tell), and no page turned it on.
struct NodeView {
  uint8_t leds = 0;  // bit 0 green, bit 1 red, bit 2 yellow; none while the node is off
  std::optional<int32_t> counter;
  plexa::Power power = plexa::Power::unknown;
  std::optional<uint8_t> radio;                  // RADIO_ state, from the radio-state records
  std::vector<plexa::AttributeValue> attributes;  // from the attribute records
};
// Whether a page has anything to be told of the node: seen, or told of by a record.
bool worth_telling(const plexa::NodeState& n);

NodeView view_of(const plexa::NodeState& n);

struct LogLine {
  int64_t time;
  uint16_t node;
  std::string text;  // without its trailing newline
  uint8_t lit = 0;   // the LED bit this message turned on, 0 for any other message
};

// The log's line of an event: a message as it is, less its line end; a packet or a reading
// as a line of its own, "[radio] sent to 65535, type 4, 3 bytes"; none for the others.
std::optional<LogLine> log_line_of(const plexa::Event& event);

// A change of what a node shows, for the pages' timelines: every LED message that changed
// it, and the moments a node went off or started again.
struct LedChange {
  int64_t time;
  uint16_t node;
  uint8_t leds;
};

// A change of a node's radio state (a RADIO_ state), for the pages' timelines: the
// radio-state records.
struct RadioChange {
  int64_t time;
  uint16_t node;
  uint8_t state;
};
std::optional<RadioChange> radio_change_of(const plexa::Event& event);

// A link a page's command changed, once the simulator took it.
struct LinkChange {
  uint16_t from;
  uint16_t to;
  double prob;
};

// What the pages are sent in one tick.
struct Batch {
  uint64_t run = 0;  // counts simulator connections; a page starts afresh when it changes
  RunStatus status = RunStatus::waiting;
  int node_count = 0;        // from the start-up event, or one more than the highest node seen
  int64_t time = 0;          // simulated time of the latest event
  uint64_t messages = 0;     // messages of this run so far (packets and readings are none)
  double speed = 0;          // the bridge's pace, simulated seconds per second; 0 unpaced
  std::vector<LogLine> log;  // in arrival order
  uint64_t dropped = 0;      // messages after the log's last that found the pending log full
  std::vector<LedChange> leds;  // in time order
  std::vector<RadioChange> radio_changes;  // in time order
  std::vector<std::pair<uint16_t, NodeView>> changed;
  std::vector<plexa::Packet> packets;  // radio packets sent, with who received them
  uint64_t packets_dropped = 0;        // packets that found the pending list full
  std::vector<LinkChange> links;       // in the order the simulator took them
  // Every figure's latest values, when a figure record came since the last batch (and in a
  // batch of the whole picture).
  std::optional<std::vector<plexa::FigureState>> figures;
  // Where the batch stands in the run's history: it tells of the events before `shown`.
  uint64_t shown = 0;
  History::Span history;
  bool reset = false;  // another moment: the page drops its log, radio log and timelines first
  int64_t since = 0;   // with reset: the timelines are told from this time on
};

// The history a bridge keeps by default: 2048 MB, enough for a 1000-node recording of ten
// minutes with every typed record (about 950 MB of it).
inline constexpr size_t DEFAULT_HISTORY = size_t{2048} << 20;

class RunState {
 public:
  // Messages wait for the next batch in a log of at most `max_pending` bytes: one that
  // finds it full is counted in the batch's `dropped` (it still moves its node).
  // Every event taken is kept in a history of at most `history` bytes, which pages look back
  // over. A replay's RunState (`replay`) keeps nothing for batches, only the history, and
  // refuses the events past its bound.
  explicit RunState(size_t max_pending = 8u << 20, size_t history = DEFAULT_HISTORY, bool replay = false)
      : max_pending_(max_pending), replay_(replay), history_(history, replay) {}

  // The connectivity file's links, given once before the first run. Every run starts from
  // them, as its simulator reads the file anew: a page's change lasts for its run only.
  void set_file_links(plexa::Links links);
  const plexa::Links& file_links() const { return file_links_; }  // unchanged once runs begin

  // A new run, numbered `run` by the caller (the number its link changes name). It waits,
  // at most a second, until the batch that carries the last run's end has been taken:
  // starting afresh clears the log, and the last lines of the run before must reach the
  // pages first.
  void begin_run(uint64_t run);
  void end_run();
  void set_paused(bool paused);
  void set_speed(double speed);
  // One decoded event of the run, for the log as log_line_of has it. False when a replay's
  // history has no room for it.
  bool on_event(const plexa::Event& event);
  // A turn-off or turn-on that the simulator has taken.
  void node_switched(uint16_t node, bool on);
  // A link that a page's command changed and the simulator of run `run` took: who counts
  // as a neighbour that missed a packet, for the rest of that run. A change that reaches
  // here after its run has ended is dropped.
  void set_link(uint64_t run, uint16_t from, uint16_t to, double prob);
  // This run's link changes so far, for a page that needs the whole picture.
  std::vector<LinkChange> link_changes();

  Batch take_batch();
  // Every node seen so far, for a page that has just connected or fell behind.
  std::vector<std::pair<uint16_t, NodeView>> snapshot();
  std::vector<plexa::FigureState> figures();
  int64_t latest_time();
  History& history() { return history_; }

 private:
  uint8_t changed(uint16_t node, uint32_t what, int64_t time);  // the event's Kept::shown
  void log(LogLine line);
  NodeView view(uint16_t node) const;

  std::mutex lock_;
  std::condition_variable end_taken_;
  bool end_untaken_ = false;  // the last run ended and no batch has told it yet
  uint64_t run_ = 0;
  RunStatus status_ = RunStatus::waiting;
  bool paused_ = false;
  double speed_ = 0;
  uint64_t messages_ = 0;
  KeptState nodes_{PAGE_NODE_LIMIT};  // what the history keeps at its snapshots
  std::vector<bool> dirty_ = std::vector<bool>(PAGE_NODE_LIMIT);
  std::vector<uint8_t> shown_ = std::vector<uint8_t>(PAGE_NODE_LIMIT);  // the LEDs the timelines were last told
  std::vector<uint16_t> dirty_list_;
  bool figures_dirty_ = false;
  std::vector<LogLine> log_;
  std::vector<LedChange> led_log_;
  std::vector<RadioChange> radio_log_;  // bounded as the packets are
  const size_t max_pending_;
  const bool replay_;
  size_t pending_ = 0;   // bytes of log_, counting each line's record
  uint64_t dropped_ = 0;
  plexa::RadioTraffic traffic_;
  std::vector<plexa::Packet> packets_;
  uint64_t packets_dropped_ = 0;
  plexa::Links file_links_;
  plexa::Links run_links_;  // this run's changes
  std::vector<LinkChange> link_log_;  // changes the pages have not been told of
  History history_;  // its own lock, taken under lock_
};

}  // namespace web
