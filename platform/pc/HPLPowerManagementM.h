// Power management that has nothing to manage on the simulated platform.
// Main thread only.
#pragma once

#include <cstdint>

inline constexpr uint8_t HPLPowerManagementM$IDLE = 0;

uint8_t HPLPowerManagementM$PowerManagement$adjustPower();
