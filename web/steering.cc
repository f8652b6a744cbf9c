// Pause, resume, steps and speed: the gate holds the acknowledgements, the run state
// tells the pages.
#include "web/steering.h"

namespace web {

Steered steer_bridge(const PageCommand& c, PauseGate& gate, RunState& run) {
  Steered s;
  s.handled = true;
  switch (c.kind) {
    case PageCommandKind::pause:
      gate.pause();
      run.set_paused(true);
      return s;
    case PageCommandKind::resume:
      gate.resume();
      run.set_paused(false);
      return s;
    case PageCommandKind::step_message:
    case PageCommandKind::step_second:
      if (!gate.paused()) {
        s.error = "pause the run before stepping it";
      } else if (c.kind == PageCommandKind::step_message) {
        gate.step_message();
      } else {
        gate.step_second();
      }
      return s;
    case PageCommandKind::speed:
      gate.set_speed(c.speed);
      run.set_speed(c.speed);
      return s;
    default:
      s.handled = false;
      return s;
  }
}

}  // namespace web
