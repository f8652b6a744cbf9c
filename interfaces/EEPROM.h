// EEPROM: the node's own region of the backing store, DEFAULT_EEPROM_SIZE bytes from offset 0.
//   command result_t read(uint32_t offset, uint8_t* buffer, uint16_t length);
//   command result_t write(uint32_t offset, const uint8_t* buffer, uint16_t length);
// Both finish before they return; FAIL when the span leaves the region or the store fails.
// A region never written reads as zeros; with -ef= its contents outlive the run.
#pragma once

#include <cstdint>

#include "types/zir_types.h"
