// StdControl: how the driver initialises, starts and stops a component.
//   command result_t init();  command result_t start();  command result_t stop();
#pragma once

#include "types/zir_types.h"

// A component's three operations, which the driver's fan-out calls (platform/pc/application.h).
struct std_control_t {
  result_t (*init)();
  result_t (*start)();
  result_t (*stop)();
};
