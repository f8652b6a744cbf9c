// StdControl: how the driver initialises, starts and stops a component.
//   command result_t init();  command result_t start();  command result_t stop();
#pragma once

#include "types/zir_types.h"
