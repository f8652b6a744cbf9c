// A simulated node never sleeps, so there is no power state to choose.
#include "platform/pc/HPLPowerManagementM.h"

uint8_t HPLPowerManagementM$PowerManagement$adjustPower() { return HPLPowerManagementM$IDLE; }
