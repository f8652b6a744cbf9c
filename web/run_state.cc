// The bridge's model of the run: the library's node states, and what the pages have not
// been told yet.
#include "web/run_state.h"

#include <algorithm>
#include <cstdio>

namespace web {

// Turns events into node states, history and queues of news for the pages. The event path updates
// the node states first, then offers the same event to the traffic model and the history, and
// queues what the pages must hear; take_batch empties those queues into one message. One mutex
// guards the shared state, so a batch shows a single moment between two events. Ending a run and
// beginning the next are tied together: the new run waits briefly until a batch has carried the
// end of the old one.
constexpr size_t MAX_PENDING_PACKETS = 100000;
// 262,144 changes between two batches. Changes past it are left out without a count, unlike
// packets, whose losses reach the batch in packets_dropped.
constexpr size_t MAX_PENDING_RADIO_CHANGES = 1u << 18;

const char* status_name(RunStatus s) {
  switch (s) {
    case RunStatus::waiting:
      return "waiting";
    case RunStatus::running:
      return "running";
    case RunStatus::paused:
      return "paused";
    case RunStatus::ended:
      return "ended";
  }
  return "waiting";
}

// Keeps the file's links beside the traffic model's, so that begin_run can put them back after a
// run that changed some with set_link.
void RunState::set_file_links(plexa::Links links) {
  std::lock_guard g(lock_);
  file_links_ = std::move(links);
  traffic_.setLinks(file_links_);
}

// The pause and the speed outlast a run: a run begun while paused_ is set starts as paused.
void RunState::begin_run(uint64_t run) {
  std::unique_lock g(lock_);
  // Waiting releases the lock, which lets take_batch collect the old run's end and last lines
  // before they are cleared below. After a second the new run goes on regardless, and whatever was
  // not taken is lost.
  end_taken_.wait_for(g, std::chrono::seconds(1), [this] { return !end_untaken_; });
  end_untaken_ = false;
  run_ = run;
  status_ = paused_ ? RunStatus::paused : RunStatus::running;
  messages_ = 0;
  nodes_ = KeptState(PAGE_NODE_LIMIT);
  std::fill(dirty_.begin(), dirty_.end(), false);
  std::fill(shown_.begin(), shown_.end(), 0);
  dirty_list_.clear();
  figures_dirty_ = false;
  log_.clear();
  led_log_.clear();
  radio_log_.clear();
  pending_ = 0;
  dropped_ = 0;
  traffic_.reset();
  // Only set_link makes the links differ from the file's, so they are loaded again only if the
  // last run used it. This must come before run_links_ is cleared.
  if (!run_links_.empty()) traffic_.setLinks(file_links_);
  run_links_.clear();
  link_log_.clear();
  packets_.clear();
  packets_dropped_ = 0;
  history_.reset();
}

void RunState::end_run() {
  std::lock_guard g(lock_);
  status_ = RunStatus::ended;
  end_untaken_ = true;
}

// Before a run and after its end the status stays as it is; only the flag is kept, for begin_run
// to read.
void RunState::set_paused(bool paused) {
  std::lock_guard g(lock_);
  paused_ = paused;
  if (status_ == RunStatus::running || status_ == RunStatus::paused) {
    status_ = paused ? RunStatus::paused : RunStatus::running;
  }
}

void RunState::set_speed(double speed) {
  std::lock_guard g(lock_);
  speed_ = speed;
}

NodeView view_of(const plexa::NodeState& n) { return NodeView{n.leds, n.counter, n.power, n.radio, n.attributes}; }

bool worth_telling(const plexa::NodeState& n) {
  return n.power != plexa::Power::unknown || n.radio || !n.attributes.empty();
}

// Takes no lock itself: callers hold lock_.
NodeView RunState::view(uint16_t node) const { return view_of(nodes_[node]); }

// Returns the node's LEDs for the history, with SHOWN_CHANGED added when they differ from those
// last noted. With 1 noted and 3 now lit, it queues {time, node, 3} and returns 3 | SHOWN_CHANGED;
// a second call with 3 returns plain 3.
uint8_t RunState::changed(uint16_t node, uint32_t what, int64_t time) {
  if (node >= PAGE_NODE_LIMIT) return 0;
  if ((what & plexa::CHANGED_FIGURES) != 0) figures_dirty_ = true;  // the network's, whatever its node
  what &= ~plexa::CHANGED_FIGURES;
  uint8_t leds = nodes_[node].leds;  // dark while the node is off
  // A change of the figures or the node count alone is no news about this node, so it is not
  // marked for the batch.
  if ((what & ~plexa::CHANGED_NODE_COUNT) == 0) return leds;
  // The flag keeps a node in the list once, however often it changes between two batches.
  if (!dirty_[node]) {
    dirty_[node] = true;
    dirty_list_.push_back(node);
  }
  if (leds == shown_[node]) return leds;
  shown_[node] = leds;
  // A replay queues nothing, yet the flag is still returned because the history stores it.
  if (!replay_) led_log_.push_back({time, node, leds});
  return leds | SHOWN_CHANGED;
}

namespace {

// The log's line for an event that is not a message: its type's one name, in brackets,
// and what it carries.
std::string event_line(const plexa::Event& event) {
  char text[160];
  const char* name = plexa::eventTypeName(plexa::typeOf(event.payload));
  const ZIR_Msg* packet = nullptr;
  if (const auto* radio = std::get_if<RadioMsgSentEvent>(&event.payload)) packet = &radio->message;
  if (const auto* uart = std::get_if<UARTMsgSentEvent>(&event.payload)) packet = &uart->message;
  if (packet != nullptr) {
    std::snprintf(text, sizeof text, "[%s] sent to %u, type %u, %u bytes", name, static_cast<unsigned>(packet->addr),
                  static_cast<unsigned>(packet->type), static_cast<unsigned>(packet->length));
  } else if (const auto* adc = std::get_if<ADCDataReadyEvent>(&event.payload)) {
    std::snprintf(text, sizeof text, "[%s] port %u reads %u", name, static_cast<unsigned>(adc->port),
                  static_cast<unsigned>(adc->data));
  } else {
    return {};
  }
  return text;
}

}  // namespace

std::optional<RadioChange> radio_change_of(const plexa::Event& event) {
  const auto* r = std::get_if<RadioStateEvent>(&event.payload);
  if (r == nullptr || event.header.moteID >= PAGE_NODE_LIMIT) return std::nullopt;
  return RadioChange{event.header.time, event.header.moteID, r->state};
}

// Drops one trailing newline before reading the message's meaning. A message that lights LED 2
// gives the mask 1 << 2 = 4; one that turns it off gives 0. Events with no line of their own give
// none.
std::optional<LogLine> log_line_of(const plexa::Event& event) {
  const uint16_t node = event.header.moteID;
  const int64_t time = event.header.time;
  if (const auto* debug = std::get_if<plexa::DebugText>(&event.payload)) {
    std::string_view text = debug->text;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    plexa::MessageMeaning m = plexa::readMessage(text);
    uint8_t lit = m.kind == plexa::MessageMeaning::led && m.lit ? static_cast<uint8_t>(1u << m.which) : 0;
    return LogLine{time, node, std::string(text), lit};
  }
  if (std::string line = event_line(event); !line.empty()) return LogLine{time, node, std::move(line), 0};
  return std::nullopt;
}

void RunState::log(LogLine line) {
  // Batches are taken 30 times a second; only a network thread held up lets this fill.
  size_t cost = sizeof(LogLine) + line.text.size();
  // A line that does not fit is counted and dropped, but a shorter one after it may still be
  // taken.
  if (pending_ + cost > max_pending_) {
    dropped_++;
  } else {
    pending_ += cost;
    log_.push_back(std::move(line));
  }
}

bool RunState::on_event(const plexa::Event& event) {
  const uint16_t node = event.header.moteID;
  const int64_t time = event.header.time;
  std::lock_guard g(lock_);
  if (std::holds_alternative<plexa::DebugText>(event.payload)) messages_++;
  if (!replay_) {
    if (auto line = log_line_of(event)) log(std::move(*line));
    // Only a network thread held up lets this fill; the timelines then miss those changes.
    auto radio = radio_change_of(event);
    if (radio && radio_log_.size() < MAX_PENDING_RADIO_CHANGES) radio_log_.push_back(*radio);
  }
  // The states must take the event before the history does, since append is given both the updated
  // nodes and the LED result.
  uint8_t shown = changed(node, nodes_.apply(event), time);
  std::optional<plexa::Packet> packet = traffic_.apply(event);
  // False means the history did not take the event; load_replay then gives up the recording as too
  // large.
  bool kept = history_.append(event, nodes_, shown, packet ? &*packet : nullptr);
  // Bounded like the log: only a network thread held up lets this fill.
  if (packet && !replay_) {
    if (packets_.size() >= MAX_PENDING_PACKETS) {
      packets_dropped_++;
    } else {
      // Moved only now, because append above was handed a pointer to this packet.
      packets_.push_back(std::move(*packet));
    }
  }
  return kept;
}

void RunState::set_link(uint64_t run, uint16_t from, uint16_t to, double prob) {
  std::lock_guard g(lock_);
  // A change meant for an earlier run must not touch the links of the current one.
  if (run != run_) return;
  traffic_.setLink(from, to, prob);
  // Holds the latest value for each pair, for link_changes, while link_log_ keeps every change in
  // order for the next batch.
  run_links_[{from, to}] = prob;
  // Bounded by the commands that reach the simulator between two batches.
  link_log_.push_back({from, to, prob});
}

std::vector<LinkChange> RunState::link_changes() {
  std::lock_guard g(lock_);
  std::vector<LinkChange> out;
  out.reserve(run_links_.size());
  for (const auto& [ends, prob] : run_links_) out.push_back({ends.first, ends.second, prob});
  return out;
}

void RunState::node_switched(uint16_t node, bool on) {
  std::lock_guard g(lock_);
  // A switch comes without an event and so without a time; it is dated with the latest time the
  // run has reached.
  int64_t time = nodes_.latestTime();
  uint8_t shown = changed(node, nodes_.switched(node, on, time), time);
  (void)history_.append_switch(node, on, time, nodes_, shown);
}

Batch RunState::take_batch() {
  Batch b;
  std::lock_guard g(lock_);
  b.run = run_;
  b.status = status_;
  b.node_count = nodes_.nodeCount();
  b.time = nodes_.latestTime();
  b.messages = messages_;
  b.speed = speed_;
  // Swapping with the new batch's empty list hands the lines over and leaves the queue empty,
  // without copying under the lock.
  b.log.swap(log_);
  b.dropped = dropped_;
  pending_ = 0;
  dropped_ = 0;
  b.leds.swap(led_log_);
  b.radio_changes.swap(radio_log_);
  b.packets.swap(packets_);
  b.packets_dropped = packets_dropped_;
  packets_dropped_ = 0;
  b.links.swap(link_log_);
  if (figures_dirty_) b.figures = nodes_.figures().all();
  figures_dirty_ = false;
  b.changed.reserve(dirty_list_.size());
  for (uint16_t node : dirty_list_) {
    b.changed.emplace_back(node, view(node));
    dirty_[node] = false;
  }
  dirty_list_.clear();
  b.history = history_.span();
  // Read under the same lock as the node views, so the batch's states match this point of the
  // history.
  b.shown = b.history.end;
  // This batch carries the ended status, so a begin_run waiting for it may now clear the run.
  if (end_untaken_) {
    end_untaken_ = false;
    end_taken_.notify_all();
  }
  return b;
}

// Leaves the dirty marks alone: a node given here is given again in the next batch if it was
// waiting for one.
std::vector<std::pair<uint16_t, NodeView>> RunState::snapshot() {
  std::vector<std::pair<uint16_t, NodeView>> all;
  std::lock_guard g(lock_);
  int count = nodes_.nodeCount();
  for (int i = 0; i < count; i++) {
    if (worth_telling(nodes_[static_cast<uint16_t>(i)])) all.emplace_back(static_cast<uint16_t>(i), view(static_cast<uint16_t>(i)));
  }
  return all;
}

std::vector<plexa::FigureState> RunState::figures() {
  std::lock_guard g(lock_);
  return nodes_.figures().all();
}

int64_t RunState::latest_time() {
  std::lock_guard g(lock_);
  return nodes_.latestTime();
}

}  // namespace web
