// The counter application: a repeating timer advances a per-node counter whose three
// low bits are shown on the LEDs. Per-node state, main thread only.
#pragma once

#include <cstdint>

#include "apps/countled/node_record.h"  // CountLedM$s_counter
#include "types/zir_types.h"

result_t CountLedM$StdControl$init();
result_t CountLedM$StdControl$start();
result_t CountLedM$StdControl$stop();
result_t CountLedM$Timer$fired();
