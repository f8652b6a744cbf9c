// Clock: the hardware compare clock.
//   command result_t setRate(uint8_t interval, uint8_t scale);  command void setInterval(uint8_t value);
//   event result_t fire();
#pragma once

#include "types/zir_types.h"
