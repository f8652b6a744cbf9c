// The per-node records of the radio counter, and where each service finds its part.
#include "apps/radiocount/node_record.h"

std::array<RadioCount$node_record_t, ZIRNODES> RadioCount$node_records;

ZIRH_clock_node_t& ZIRH_clock_node(int n) { return RadioCount$node_records[n].clock; }
TimerM$node_t& TimerM$node(int n) { return RadioCount$node_records[n].timer; }
HPLClock$node_t& HPLClock$node(int n) { return RadioCount$node_records[n].hplClock; }
LedsC$node_t& LedsC$node(int n) { return RadioCount$node_records[n].leds; }
RadioCountM$node_t& RadioCountM$node(int n) { return RadioCount$node_records[n].app; }
