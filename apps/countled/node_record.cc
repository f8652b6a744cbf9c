// The per-node records of the counter application, and where each service finds its part.
#include "apps/countled/node_record.h"

#include <cstddef>

std::array<CountLed$node_record_t, ZIRNODES> CountLed$node_records;

// A part of node n's record, addressed as the record's start plus the part's offset rather
// than as a member: g++ then keeps one base address for every part a clock tick touches,
// where naming the member made it load a second one in TimerM$HandleFire.
template <typename Part>
static Part& CountLed$part(int n, size_t offset) {
  auto* record = reinterpret_cast<unsigned char*>(&CountLed$node_records[n]);
  return *reinterpret_cast<Part*>(record + offset);
}

ZIRH_clock_node_t& ZIRH_clock_node(int n) {
  return CountLed$part<ZIRH_clock_node_t>(n, offsetof(CountLed$node_record_t, clock));
}
TimerM$node_t& TimerM$node(int n) {
  return CountLed$part<TimerM$node_t>(n, offsetof(CountLed$node_record_t, timer));
}
HPLClock$node_t& HPLClock$node(int n) {
  return CountLed$part<HPLClock$node_t>(n, offsetof(CountLed$node_record_t, hplClock));
}
LedsC$node_t& LedsC$node(int n) {
  return CountLed$part<LedsC$node_t>(n, offsetof(CountLed$node_record_t, leds));
}
CountLedM$node_t& CountLedM$node(int n) {
  return CountLed$part<CountLedM$node_t>(n, offsetof(CountLed$node_record_t, counter));
}
