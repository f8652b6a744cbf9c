// The sensing application: the sampling, the LEDs and node 0's serial report. Where the
// readings go between is the collection module's.
#include "apps/sense/SenseM.h"

#include <cstdlib>

#include "apps/sense/Sense.h"
#include "interfaces/Timer.h"
#include "platform/pc/quil_state.h"
#include "types/dbg.h"

uint32_t SenseM$sampleTicks = SenseM$SAMPLE_TICKS;

static SenseM$node_t& SenseM$me() { return SenseM$node(zir_state.current_node.load(std::memory_order_relaxed)); }

static void SenseM$put16(ZIR_Msg& m, int at, uint16_t v) {
  m.data[at] = static_cast<int8_t>(v & 0xFF);
  m.data[at + 1] = static_cast<int8_t>(v >> 8);
}

// Readings of neighbours that kept in step would meet at a node they cannot hear each other
// from at every period.
static uint32_t SenseM$jittered(uint32_t ticks) {
  return ticks - SenseM$JITTER / 2 + static_cast<uint32_t>(std::rand()) % SenseM$JITTER;
}

void SenseM$Collect$route(bool has) { (void)(has ? SenseM$Leds$redOff() : SenseM$Leds$redOn()); }

// Green changes with every reading that leaves the node or, at the sink, arrives.
static void SenseM$blink(SenseM$node_t& s) {
  s.green = !s.green;
  if (s.green) {
    (void)SenseM$Leds$greenOn();
  } else {
    (void)SenseM$Leds$greenOff();
  }
}

void SenseM$Collect$forwarded() { SenseM$blink(SenseM$me()); }

// The sink writes a reading to its serial port, one packet at a time, and says so.
static void SenseM$trySerial(SenseM$node_t& s) {
  if (s.uartBusy || s.serialSize == 0) return;
  const CollectM$reading_t& r = s.serialOut[s.serialHead];
  ZIR_Msg& m = s.serial;
  m = {};
  m.addr = ZIR_UART_ADDR;
  m.type = SenseM$READING_TYPE;
  m.group = ZIR_AM_GROUP;
  m.length = 7;
  SenseM$put16(m, 0, r.origin);
  SenseM$put16(m, 2, r.seq);
  SenseM$put16(m, 4, r.reading);
  m.data[6] = static_cast<int8_t>(r.hops);
  if (SenseM$UARTSend$send(ZIR_UART_ADDR, m.length, &m) == SUCCESS) s.uartBusy = true;
}

void SenseM$Collect$arrived(const CollectM$reading_t& r) {
  SenseM$node_t& s = SenseM$me();
  SenseM$blink(s);
  dbg(DBG_USR1, "SENSE: reading %u from node %u, seq %u, %u hops\n", static_cast<unsigned>(r.reading),
      static_cast<unsigned>(r.origin), static_cast<unsigned>(r.seq), static_cast<unsigned>(r.hops));
  if (s.serialSize == SenseM$SERIAL_QUEUE) {
    dbg(DBG_ROUTE, "ROUTE: serial port busy, reading of node %u not written\n", static_cast<unsigned>(r.origin));
    return;
  }
  s.serialOut[(s.serialHead + s.serialSize) % SenseM$SERIAL_QUEUE] = r;
  s.serialSize++;
  SenseM$trySerial(s);
}

result_t SenseM$StdControl$init() {
  (void)SenseM$Leds$init();
  return SUCCESS;
}

result_t SenseM$StdControl$start() {
  SenseM$node_t& s = SenseM$me();
  SenseM$Collect$start();
  // The first reading at a random point of the first period: nodes that boot together
  // would otherwise send their readings in one burst that no queue near the sink holds.
  s.nextSample = 1 + static_cast<uint32_t>(std::rand()) % SenseM$sampleTicks;
  return SenseM$Timer$start(TIMER_REPEAT, SenseM$TICK_COUNTS);
}

result_t SenseM$StdControl$stop() { return SenseM$Timer$stop(); }

// The collection module's clock first and its sends last, the sampling between: so the
// draws from the run's one stream keep their order.
result_t SenseM$Timer$fired() {
  SenseM$node_t& s = SenseM$me();
  SenseM$Collect$tick();
  if (++s.now >= s.nextSample) {
    s.nextSample = s.now + SenseM$jittered(SenseM$sampleTicks);
    (void)SenseM$ADC$getData(SenseM$ADC_PORT);
  }
  SenseM$Collect$flush();
  return SUCCESS;
}

result_t SenseM$ADC$dataReady(uint8_t port, uint16_t data) {
  if (port != SenseM$ADC_PORT) return SUCCESS;
  const CollectM$reading_t r = SenseM$Collect$reading(data);
  dbg(DBG_USR1, "SENSE: sampled %u, seq %u\n", static_cast<unsigned>(data), static_cast<unsigned>(r.seq));
  SenseM$Collect$send(r);
  return SUCCESS;
}

result_t SenseM$UARTSend$sendDone(ZIR_MsgPtr, result_t) {
  SenseM$node_t& s = SenseM$me();
  s.uartBusy = false;
  s.serialHead = static_cast<uint8_t>((s.serialHead + 1) % SenseM$SERIAL_QUEUE);
  s.serialSize--;
  SenseM$trySerial(s);
  return SUCCESS;
}
