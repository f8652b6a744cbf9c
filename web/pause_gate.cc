// The pause, resume and step logic of the bridge.
#include "web/pause_gate.h"

#include "client/plexa/wire.h"

namespace web {

void PauseGate::pause() {
  std::lock_guard g(lock_);
  if (!paused_) {
    paused_ = true;
    releases_ = 0;
    until_.reset();
    second_pending_ = false;
  }
}

void PauseGate::resume() {
  {
    std::lock_guard g(lock_);
    paused_ = false;
  }
  changed_.notify_all();
}

void PauseGate::step_message() {
  {
    std::lock_guard g(lock_);
    if (!paused_) return;
    releases_++;
  }
  changed_.notify_all();
}

void PauseGate::step_second() {
  {
    std::lock_guard g(lock_);
    if (!paused_) return;
    // From the held event, or, when none waits yet, from the next one to arrive.
    if (held_) {
      until_ = *held_ + TICKS_PER_SECOND;
    } else {
      second_pending_ = true;
    }
  }
  changed_.notify_all();
}

bool PauseGate::paused() {
  std::lock_guard g(lock_);
  return paused_;
}

void PauseGate::open_for_good() {
  {
    std::lock_guard g(lock_);
    open_ = true;
  }
  changed_.notify_all();
}

bool PauseGate::wait_to_ack(int64_t time, std::chrono::milliseconds limit) {
  std::unique_lock g(lock_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (open_ || !paused_) break;
    if (second_pending_) {
      second_pending_ = false;
      until_ = time + TICKS_PER_SECOND;
    }
    if (until_) {
      if (time < *until_) break;
      until_.reset();  // this event is the first of the next second: it is held
    }
    if (releases_ > 0) {
      releases_--;
      break;
    }
    held_ = time;
    if (changed_.wait_until(g, deadline) == std::cv_status::timeout) {
      // Still held: the caller comes back with the same event.
      return false;
    }
  }
  held_.reset();
  return true;
}

}  // namespace web
