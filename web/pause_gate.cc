// The pause, resume, step and pace logic of the bridge.
#include "web/pause_gate.h"

#include <algorithm>

#include "client/plexa/wire.h"

namespace web {
namespace {

// An event that goes later than its time at the pace (the simulator, or the bridge, was
// slower) starts the count afresh, so the run never races to make up the lost time.
constexpr auto PACE_SLACK = std::chrono::milliseconds(100);

}  // namespace

void PauseGate::pause() {
  {
    std::lock_guard g(lock_);
    if (!paused_) {
      paused_ = true;
      releases_ = 0;
      until_.reset();
      second_pending_ = false;
    }
  }
  changed_.notify_all();
}

void PauseGate::resume() {
  {
    std::lock_guard g(lock_);
    paused_ = false;
    anchor_.reset();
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

void PauseGate::set_speed(double speed) {
  {
    std::lock_guard g(lock_);
    speed_ = speed > 0 ? speed : 0;
    anchor_.reset();
  }
  changed_.notify_all();
}

double PauseGate::speed() {
  std::lock_guard g(lock_);
  return speed_;
}

void PauseGate::restart_pace() {
  {
    std::lock_guard g(lock_);
    anchor_.reset();
  }
  changed_.notify_all();
}

std::optional<PauseGate::Clock::time_point> PauseGate::due(int64_t time) {
  std::lock_guard g(lock_);
  return due_locked(time);
}

std::optional<PauseGate::Clock::time_point> PauseGate::due_locked(int64_t time) const {
  if (speed_ <= 0 || !anchor_) return std::nullopt;
  double seconds = static_cast<double>(time - anchor_->time) / (static_cast<double>(TICKS_PER_SECOND) * speed_);
  return anchor_->wall + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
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
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto now = Clock::now();
    if (open_) break;
    std::optional<Clock::time_point> hold_until;  // none: until something changes
    if (!paused_) {
      if (speed_ <= 0) break;
      auto at = due_locked(time);
      if (!at || time < anchor_->time) {
        anchor_ = Anchor{now, time};
        break;
      }
      if (*at <= now) {
        if (now - *at > PACE_SLACK) anchor_ = Anchor{now, time};
        break;
      }
      hold_until = at;
    } else {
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
    }
    // Still held: the caller comes back with the same event.
    if (now >= deadline) return false;
    changed_.wait_until(g, hold_until ? std::min(*hold_until, deadline) : deadline);
  }
  held_.reset();
  return true;
}

}  // namespace web
