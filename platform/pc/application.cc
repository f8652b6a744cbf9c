// The driver's fan-out over the application's components (Quil$components), kept apart so
// that a test binary defining its own fan-out does not link this one.
#include "platform/pc/application.h"

static result_t Quil$fanOut(result_t (*std_control_t::*operation)()) {
  result_t r = SUCCESS;
  for (const std_control_t* const* c = Quil$components; *c != nullptr; c++) r = rcombine(r, ((*c)->*operation)());
  return r;
}

result_t Quil$StdControl$init() { return Quil$fanOut(&std_control_t::init); }
result_t Quil$StdControl$start() { return Quil$fanOut(&std_control_t::start); }
result_t Quil$StdControl$stop() { return Quil$fanOut(&std_control_t::stop); }
