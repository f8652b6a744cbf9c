// ReceiveMsg: a packet arrives. The handler returns the buffer for the next packet,
// which may be the one it was given.
//   event ZIR_MsgPtr receive(ZIR_MsgPtr msg);
#pragma once

#include "types/zir_types.h"
