// The node record of a test binary that is its own application over the timer, LED, serial
// port and ADC services: where each service finds its part, and the per-node reset that
// zeroes them (the clock's part survives a start, as in every application).
#include <array>

#include "platform/pc/HPLClock.h"
#include "platform/pc/application.h"
#include "platform/pc/hpl.h"
#include "system/ADCM.h"
#include "system/LedsC.h"
#include "system/TimerM.h"
#include "system/UARTM.h"

namespace {
struct probe_record_t {
  TimerM$node_t timer;
  ZIRH_clock_node_t clock;
  HPLClock$node_t hplClock;
  LedsC$node_t leds;
  UARTM$node_t uart;
  ADCM$node_t adc;
};
std::array<probe_record_t, ZIRNODES> probe_records;
}  // namespace

TimerM$node_t& TimerM$node(int n) { return probe_records[n].timer; }
ZIRH_clock_node_t& ZIRH_clock_node(int n) { return probe_records[n].clock; }
HPLClock$node_t& HPLClock$node(int n) { return probe_records[n].hplClock; }
LedsC$node_t& LedsC$node(int n) { return probe_records[n].leds; }
UARTM$node_t& UARTM$node(int n) { return probe_records[n].uart; }
ADCM$node_t& ADCM$node(int n) { return probe_records[n].adc; }

void __kolt_quil_initialise(int n) {
  probe_records[n].timer = {};
  probe_records[n].hplClock = {};
  probe_records[n].leds = {};
  probe_records[n].uart = {};
  probe_records[n].adc = {};
}
