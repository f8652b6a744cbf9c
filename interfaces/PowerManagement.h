// PowerManagement: lets the platform pick a sleep state after a change of activity.
//   command uint8_t adjustPower();
#pragma once

#include <cstdint>
