// The sensing application's node record and its side of the seam with the simulator: the
// control fan-out, the packet hook, the services' events, and the collection module's
// wiring down to the radio and the EEPROM and up to SenseM.
#include "apps/sense/Sense.h"

#include "platform/pc/HPLClock.h"
#include "platform/pc/application.h"
#include "platform/pc/node_record.h"
#include "platform/pc/params.h"
#include "system/EEPROMM.h"

// What a clock tick touches comes first; the radio stack keeps its own per-node state.
static zir_node_records_t<TimerM$node_t, HPLClock$node_t, LedsC$node_t, UARTM$node_t, ADCM$node_t, SenseM$node_t,
                          CollectM$node_t>
    Sense$nodes;

ZIRH_clock_node_t& ZIRH_clock_node(int n) { return Sense$nodes.clock(n); }
TimerM$node_t& TimerM$node(int n) { return Sense$nodes.part<TimerM$node_t>(n); }
HPLClock$node_t& HPLClock$node(int n) { return Sense$nodes.part<HPLClock$node_t>(n); }
LedsC$node_t& LedsC$node(int n) { return Sense$nodes.part<LedsC$node_t>(n); }
UARTM$node_t& UARTM$node(int n) { return Sense$nodes.part<UARTM$node_t>(n); }
ADCM$node_t& ADCM$node(int n) { return Sense$nodes.part<ADCM$node_t>(n); }
SenseM$node_t& SenseM$node(int n) { return Sense$nodes.part<SenseM$node_t>(n); }
CollectM$node_t& CollectM$node(int n) { return Sense$nodes.part<CollectM$node_t>(n); }
void __kolt_quil_initialise(int __kolt_mote) { Sense$nodes.reset(__kolt_mote); }

// The timer service first: its init programs the clock before SenseM starts its timer.
const std_control_t* const Quil$components[] = {&TimerM$StdControl, &RadioC$StdControl, &SenseM$StdControl, nullptr};

// Its timings, PLEXA_SENSE_<NAME>, each counted in its ticks of 1/16 s, a part of one as a
// whole one. A neighbour is forgotten after 3.75 beacon periods without a sign of it.
static param_t Sense$readingPeriod = {"READING_PERIOD", PARAM_DURATION, 10 * TICKS_PER_SECOND, TICKS_PER_SECOND,
                                      3600 * TICKS_PER_SECOND, nullptr};
static param_t Sense$beaconPeriod = {"BEACON_PERIOD", PARAM_DURATION, 2 * TICKS_PER_SECOND, TICKS_PER_SECOND,
                                     600 * TICKS_PER_SECOND, nullptr};
static param_t Sense$ackWait = {"ACK_WAIT", PARAM_DURATION, 125 * PARAM_MS, 125 * PARAM_MS, 10 * TICKS_PER_SECOND,
                                nullptr};
static param_t Sense$tries = {"TRIES", PARAM_COUNT, CollectM$MAX_TRIES, 1, 100, "sends of a reading"};
static param_t* const Sense$params[] = {&Sense$readingPeriod, &Sense$beaconPeriod, &Sense$ackWait, &Sense$tries,
                                        nullptr};

static uint32_t Sense$ticks(const param_t& p) {
  constexpr int64_t tick = TICKS_PER_SECOND / 16;
  return static_cast<uint32_t>((p.value + tick - 1) / tick);
}

static void Sense$Parameters$read() {
  SenseM$sampleTicks = Sense$ticks(Sense$readingPeriod);
  CollectM$timing.beaconTicks = Sense$ticks(Sense$beaconPeriod);
  CollectM$timing.neighbourTicks = CollectM$timing.beaconTicks * 15 / 4;
  CollectM$timing.ackTicks = Sense$ticks(Sense$ackWait);
  CollectM$timing.tries = static_cast<uint8_t>(Sense$tries.value);
}

// Built with both MACs; PLEXA_MAC picks one, the CSMA unless it says otherwise.
void Quil$Parameters$declare() {
  static const mac_driver_t* const macs[] = {&RadioCsmaM$mac, &RadioLplM$mac, nullptr};
  RadioC$Mac$choose(macs);
  params_declare("PLEXA_SENSE_", "plexa-sense", Sense$params, Sense$Parameters$read);
}

// The figures of the services it uses, then its own.
void Quil$Figures$declare() {
  RadioC$Figures$declare();
  UARTM$Figures$declare();
  ADCM$Figures$declare();
  CollectM$Figures$declare();
  SenseM$Figures$declare();
}

// A radio packet from a front end takes the road of one the radio received.
ZIR_MsgPtr Quil$RadioReceiveMsg$receive(ZIR_MsgPtr msg) { return RadioMsgM$RadioReceive$receive(msg); }

result_t TimerM$Timer$fired(uint8_t id) { return id == 0 ? SenseM$Timer$fired() : TimerM$Timer$default$fired(id); }
result_t RadioMsgM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success) {
  CollectM$SendMsg$sendDone(msg, success);
  return SUCCESS;
}
ZIR_MsgPtr RadioMsgM$ReceiveMsg$receive(ZIR_MsgPtr msg) {
  CollectM$ReceiveMsg$receive(*msg);
  return msg;  // everything needed is copied out
}
result_t ADCM$ADC$dataReady(uint8_t port, uint16_t data) { return SenseM$ADC$dataReady(port, data); }
result_t UARTM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success) { return SenseM$UARTSend$sendDone(msg, success); }

const CollectM$parent_rule_t& CollectM$ParentRule$rule() { return CollectM$FEWEST_HOPS; }
result_t CollectM$SendMsg$send(uint16_t address, uint8_t length, ZIR_MsgPtr msg) {
  return RadioMsgM$SendMsg$send(address, length, msg);
}
// The reading numbers are the first two bytes of the node's EEPROM.
result_t CollectM$Store$read(uint8_t* bytes, uint16_t length) { return EEPROMM$EEPROM$read(0, bytes, length); }
result_t CollectM$Store$write(const uint8_t* bytes, uint16_t length) { return EEPROMM$EEPROM$write(0, bytes, length); }
bool CollectM$Collect$arrived(const CollectM$reading_t& r) { return SenseM$Collect$arrived(r); }
void CollectM$Collect$forwarded() { SenseM$Collect$forwarded(); }
void CollectM$Collect$route(bool has) { SenseM$Collect$route(has); }
