// SendMsg: sends one packet to an address (ZIR_BCAST_ADDR for every node in range,
// ZIR_UART_ADDR for the serial port).
//   command result_t send(uint16_t address, uint8_t length, ZIR_MsgPtr msg);
//   event result_t sendDone(ZIR_MsgPtr msg, result_t success);
// An accepted send (SUCCESS) lends the buffer to the provider until its sendDone, which
// always follows, later, from a task or an event, never from inside send. FAIL means the
// provider is busy with an earlier packet or the length is above DATA_LENGTH: nothing was
// taken, no sendDone follows, and the caller may try again after the pending sendDone.
#pragma once

#include <cstdint>

#include "types/zir_types.h"
