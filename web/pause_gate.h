// Pausing the run: the event thread asks the gate before it acknowledges each event, and
// while the run is paused the gate keeps it waiting, so the simulator, whose forwarding
// waits for that byte, stands still. Any thread may pause, resume or step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace web {

class PauseGate {
 public:
  void pause();
  void resume();
  void step_message();  // let the held event go; the next one is held
  void step_second();   // let events go until one at least a simulated second later
  bool paused();

  // Called with each event's time before it is acknowledged. Returns true when it may be,
  // false when `limit` passed first (the caller looks at its connection and asks again).
  bool wait_to_ack(int64_t time, std::chrono::milliseconds limit);

  // Lets every waiting and later event go, whatever the state: the bridge is stopping.
  void open_for_good();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool open_ = false;
  int releases_ = 0;             // held events that a step has let go
  std::optional<int64_t> until_;  // a second's step: events before this time go
  bool second_pending_ = false;   // a second's step asked for before any event was held
  std::optional<int64_t> held_;   // time of the event that waits now
};

}  // namespace web
