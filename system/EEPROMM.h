// The EEPROM of each node: reads and writes within the node's region of the backing store.
// No per-node state of its own. Main thread only.
#pragma once

#include <cstdint>

#include "interfaces/EEPROM.h"
#include "types/zir_types.h"

result_t EEPROMM$EEPROM$read(uint32_t offset, uint8_t* buffer, uint16_t length);
result_t EEPROMM$EEPROM$write(uint32_t offset, const uint8_t* buffer, uint16_t length);
