// The node record of a test binary that is its own application over the timer, LED, serial
// port and ADC services, composed on the seam as every application's is.
#include "platform/pc/HPLClock.h"
#include "platform/pc/application.h"
#include "platform/pc/node_record.h"
#include "system/ADCM.h"
#include "system/LedsC.h"
#include "system/TimerM.h"
#include "system/UARTM.h"

namespace {
zir_node_records_t<TimerM$node_t, HPLClock$node_t, LedsC$node_t, UARTM$node_t, ADCM$node_t> probe_records;
}  // namespace

ZIRH_clock_node_t& ZIRH_clock_node(int n) { return probe_records.clock(n); }
TimerM$node_t& TimerM$node(int n) { return probe_records.part<TimerM$node_t>(n); }
HPLClock$node_t& HPLClock$node(int n) { return probe_records.part<HPLClock$node_t>(n); }
LedsC$node_t& LedsC$node(int n) { return probe_records.part<LedsC$node_t>(n); }
UARTM$node_t& UARTM$node(int n) { return probe_records.part<UARTM$node_t>(n); }
ADCM$node_t& ADCM$node(int n) { return probe_records.part<ADCM$node_t>(n); }
void __kolt_quil_initialise(int n) { probe_records.reset(n); }
