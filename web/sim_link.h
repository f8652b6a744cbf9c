// The bridge's two connections to the simulator, each on a thread of its own. The event
// link waits for a run, reads every event, acknowledges it as soon as it has arrived (or
// when the pause gate lets it) and feeds the run state; when the run ends it waits for
// the next one. The command link carries the pages' commands to the command port.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "web/page_command.h"
#include "web/pause_gate.h"
#include "web/run_state.h"

namespace web {

class SimLink {
 public:
  // Runs on the command thread: an empty text when the simulator took the command.
  using Done = std::function<void(const std::string& error)>;

  SimLink(RunState& run, PauseGate& gate, std::string host);
  ~SimLink();
  SimLink(const SimLink&) = delete;
  SimLink& operator=(const SimLink&) = delete;

  void start();
  void stop();  // returns once both threads have ended

  // Queues a command for the simulator; false when too many are waiting already.
  bool send(const PageCommand& command, Done done);

 private:
  void event_loop();
  void command_loop();
  bool stopping();

  RunState& run_;
  PauseGate& gate_;
  std::string host_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool connected_ = false;  // the event link follows a run, so commands have somewhere to go
  uint64_t run_number_ = 0;  // bumped at each new run: the command link reconnects
  std::deque<std::pair<PageCommand, Done>> queue_;
  int stop_read_ = -1;  // readable once stop() has begun: the library's calls return at once
  int stop_write_ = -1;
  std::thread events_;
  std::thread commands_;
};

}  // namespace web
