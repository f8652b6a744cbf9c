// The bridge's model of the run, read from the nodes' own messages.
#include "web/run_state.h"

#include <charconv>

#include "client/plexa/wire.h"

namespace web {
namespace {

struct LedText {
  std::string_view text;
  uint8_t bit;
  bool on;
};
constexpr LedText led_texts[] = {
    {"LEDS: Green on.", 1, true},  {"LEDS: Green off.", 1, false}, {"LEDS: Red on.", 2, true},
    {"LEDS: Red off.", 2, false},  {"LEDS: Yellow on.", 4, true},  {"LEDS: Yellow off.", 4, false},
};
constexpr std::string_view counter_prefix = "timer fired, counter: ";
constexpr std::string_view boot_prefix = "BOOT: Mote booting";

}  // namespace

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

void RunState::begin_run() {
  std::unique_lock g(lock_);
  end_taken_.wait_for(g, std::chrono::seconds(1), [this] { return !end_untaken_; });
  end_untaken_ = false;
  run_++;
  status_ = paused_ ? RunStatus::paused : RunStatus::running;
  announced_nodes_ = 0;
  highest_seen_ = -1;
  time_ = 0;
  messages_ = 0;
  nodes_.fill({});
  dirty_.fill(false);
  off_since_.fill(0);
  dirty_list_.clear();
  log_.clear();
  pending_ = 0;
  dropped_ = 0;
}

void RunState::end_run() {
  std::lock_guard g(lock_);
  status_ = RunStatus::ended;
  end_untaken_ = true;
}

void RunState::set_node_count(int n) {
  std::lock_guard g(lock_);
  announced_nodes_ = n < 0 ? 0 : (n > ZIRNODES ? ZIRNODES : n);
}

void RunState::set_paused(bool paused) {
  std::lock_guard g(lock_);
  paused_ = paused;
  if (status_ == RunStatus::running || status_ == RunStatus::paused) {
    status_ = paused ? RunStatus::paused : RunStatus::running;
  }
}

void RunState::touch(uint16_t node) {
  if (!dirty_[node]) {
    dirty_[node] = true;
    dirty_list_.push_back(node);
  }
}

void RunState::on_message(int64_t time, uint16_t node, std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::lock_guard g(lock_);
  time_ = time;
  messages_++;
  // Batches are taken 30 times a second; only a network thread held up lets this fill.
  size_t cost = sizeof(LogLine) + text.size();
  if (pending_ + cost > max_pending_) {
    dropped_++;
  } else {
    pending_ += cost;
    log_.push_back({time, node, std::string(text)});
  }
  if (node >= ZIRNODES) return;
  if (node > highest_seen_) highest_seen_ = node;

  NodeView& n = nodes_[node];
  bool from_app = false;
  bool booting = false;
  if (text.starts_with("LEDS: ")) {
    from_app = true;
    for (const auto& l : led_texts) {
      if (text == l.text) n.leds = l.on ? (n.leds | l.bit) : (n.leds & ~l.bit);
    }
    if (text == "LEDS: initialized.") n.leds = 0;
  } else if (text.starts_with(counter_prefix)) {
    from_app = true;
    std::string_view digits = text.substr(counter_prefix.size());
    int32_t value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (err == std::errc() && end == digits.data() + digits.size()) n.counter = value;
  } else if (text.starts_with(boot_prefix)) {
    from_app = booting = true;
    n.counter = 0;
    n.leds = 0;
  }
  if (from_app && n.power != Power::on &&
      (booting || n.power == Power::unknown || time >= off_since_[node] + TICKS_PER_SECOND)) {
    n.power = Power::on;
  }
  touch(node);
}

void RunState::node_switched(uint16_t node, bool on) {
  if (node >= ZIRNODES) return;
  std::lock_guard g(lock_);
  NodeView& n = nodes_[node];
  if (on) {
    // Starting a node clears its state in the simulator: the counter starts again at 0.
    if (n.power != Power::on) n = {};
    n.power = Power::on;
  } else {
    n.power = Power::off;
    off_since_[node] = time_;
  }
  if (node > highest_seen_) highest_seen_ = node;
  touch(node);
}

Batch RunState::take_batch() {
  Batch b;
  std::lock_guard g(lock_);
  b.run = run_;
  b.status = status_;
  b.node_count = announced_nodes_ > 0 ? announced_nodes_ : highest_seen_ + 1;
  b.time = time_;
  b.messages = messages_;
  b.log.swap(log_);
  b.dropped = dropped_;
  pending_ = 0;
  dropped_ = 0;
  b.changed.reserve(dirty_list_.size());
  for (uint16_t node : dirty_list_) {
    b.changed.emplace_back(node, nodes_[node]);
    dirty_[node] = false;
  }
  dirty_list_.clear();
  if (end_untaken_) {
    end_untaken_ = false;
    end_taken_.notify_all();
  }
  return b;
}

std::vector<std::pair<uint16_t, NodeView>> RunState::snapshot() {
  std::vector<std::pair<uint16_t, NodeView>> all;
  std::lock_guard g(lock_);
  for (int i = 0; i < ZIRNODES; i++) {
    if (nodes_[i].power != Power::unknown || i <= highest_seen_) all.emplace_back(static_cast<uint16_t>(i), nodes_[i]);
  }
  return all;
}

int64_t RunState::latest_time() {
  std::lock_guard g(lock_);
  return time_;
}

}  // namespace web
