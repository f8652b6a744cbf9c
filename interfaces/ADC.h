// ADC: one analog-to-digital conversion on a port of the node.
//   command result_t getData(uint8_t port);
//   event result_t dataReady(uint8_t port, uint16_t data);
// getData answers FAIL while a conversion is already under way on the node; otherwise the
// reading arrives later through dataReady, never from inside getData.
#pragma once

#include <cstdint>

#include "types/zir_types.h"
