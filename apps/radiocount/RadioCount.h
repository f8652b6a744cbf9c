// The wiring of the radio counter: its forwarding functions to the timer, LED and radio
// services, and (in RadioCount.cc) its node record, its fan-out and the services' events.
#pragma once

#include <cstdint>

#include "apps/radiocount/RadioCountM.h"
#include "platform/pc/application.h"
#include "system/LedsC.h"
#include "system/radio/RadioC.h"
#include "system/TimerC.h"
#include "system/TimerM.h"
#include "types/zir_types.h"

using RadioCountM$Leds = LedsC$Leds;
inline result_t RadioCountM$Timer$start(int8_t type, uint32_t interval) {
  return TimerM$Timer$start(0, type, interval);
}
inline result_t RadioCountM$Timer$stop() { return TimerM$Timer$stop(0); }
inline result_t RadioCountM$SendMsg$send(uint16_t address, uint8_t length, ZIR_MsgPtr msg) {
  return RadioMsgM$SendMsg$send(address, length, msg);
}
