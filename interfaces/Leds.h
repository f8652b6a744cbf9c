// Leds: the node's red, green and yellow LEDs.
//   command result_t init(), redOn(), redOff(), greenOn(), greenOff(), yellowOn(), yellowOff();
#pragma once

#include "types/zir_types.h"
