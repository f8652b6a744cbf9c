// The commands a page gives the bridge itself rather than the simulator: pause, resume,
// the steps and the speed. Carried out at once, on the network thread.
#pragma once

#include <string>

#include "web/page_command.h"
#include "web/pause_gate.h"
#include "web/run_state.h"

namespace web {

struct Steered {
  bool handled = false;  // false: a command for the simulator, to go on to it
  std::string error;     // when handled: empty once carried out, else why not
};

Steered steer_bridge(const PageCommand& c, PauseGate& gate, RunState& run);

}  // namespace web
