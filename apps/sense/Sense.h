// The sensing application's wiring: each operation SenseM uses, forwarded to the component
// that provides it. Sense.cc holds the node record and the other side of the seam (fan-out,
// packet hook, the services' and the collection module's events). Main thread only.
#pragma once

#include <cstdint>

#include "apps/sense/CollectM.h"
#include "apps/sense/SenseM.h"
#include "system/ADCM.h"
#include "system/LedsC.h"
#include "system/radio/RadioC.h"
#include "system/TimerM.h"
#include "system/UARTM.h"
#include "types/zir_types.h"

inline result_t SenseM$Timer$start(int8_t type, uint32_t interval) { return TimerM$Timer$start(0, type, interval); }
inline result_t SenseM$Timer$stop() { return TimerM$Timer$stop(0); }
using SenseM$Leds = LedsC$Leds;
inline result_t SenseM$ADC$getData(uint8_t port) { return ADCM$ADC$getData(port); }
inline result_t SenseM$UARTSend$send(uint16_t address, uint8_t length, ZIR_MsgPtr msg) {
  return UARTM$SendMsg$send(address, length, msg);
}
inline void SenseM$Collect$start() { CollectM$Collect$start(); }
inline void SenseM$Collect$tick() { CollectM$Collect$tick(); }
inline void SenseM$Collect$flush() { CollectM$Collect$flush(); }
inline CollectM$reading_t SenseM$Collect$reading(uint16_t value) { return CollectM$Collect$reading(value); }
inline void SenseM$Collect$send(const CollectM$reading_t& r) { CollectM$Collect$send(r); }
