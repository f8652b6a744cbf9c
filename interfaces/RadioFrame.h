// RadioFrame: the frame layer as a MAC uses it.
//   command result_t send(ZIR_MsgPtr msg, int32_t lead);   FAIL when msg->length is above DATA_LENGTH
//   event void sendDone();                                 the whole frame is on the air
//   event ZIR_MsgPtr receive(ZIR_MsgPtr msg, uint16_t source);  a frame whose CRC holds
// `lead` is the number of preamble bits sent before the frame's own (an even number, 0 for none):
// a long preamble that nodes waking now and then are sure to hear. `source` is the sender's
// address when the run's frames carry it (mac_driver_t::frames_carry_source), else
// ZIR_BCAST_ADDR.
#pragma once

#include <cstdint>

#include "types/zir_types.h"
