// Pausing and pacing the run: the event thread asks the gate before it acknowledges each
// event, and the simulator, whose forwarding waits for that byte, goes no further until
// the gate says so. Paused, it holds every event; running at a speed, it holds each event
// until the wall clock has caught up with the event's simulated time, counted from the
// last resume or change of speed. Any thread may pause, resume, step or set the speed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace web {

class PauseGate {
 public:
  using Clock = std::chrono::steady_clock;

  void pause();
  void resume();
  void step_message();  // let the held event go; the next one is held
  void step_second();   // let events go until one at least a simulated second later
  bool paused();

  // Simulated seconds per wall second; 0 lets every event go as soon as it has come.
  void set_speed(double speed);
  double speed();
  // A new run: its times start again from 0, and so does the pace.
  void restart_pace();
  // When an event of this time may go at the current pace; none while the pace has no
  // starting point yet (the first event after a resume goes at once and is that point).
  std::optional<Clock::time_point> due(int64_t time);

  // Called with each event's time before it is acknowledged. Returns true when it may be,
  // false when `limit` passed first (the caller looks at its connection and asks again).
  bool wait_to_ack(int64_t time, std::chrono::milliseconds limit);

  // Lets every waiting and later event go, whatever the state: the bridge is stopping.
  void open_for_good();

 private:
  struct Anchor {
    Clock::time_point wall;
    int64_t time;
  };
  std::optional<Clock::time_point> due_locked(int64_t time) const;

  std::mutex lock_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool open_ = false;
  int releases_ = 0;             // held events that a step has let go
  std::optional<int64_t> until_;  // a second's step: events before this time go
  bool second_pending_ = false;   // a second's step asked for before any event was held
  std::optional<int64_t> held_;   // time of the event that waits now
  double speed_ = 0;
  std::optional<Anchor> anchor_;  // the event the pace counts from, and when it went
};

}  // namespace web
