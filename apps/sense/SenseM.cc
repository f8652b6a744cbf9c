// The sensing application: the sampling, the LEDs and node 0's serial report. Where the
// readings go between is the collection module's.
#include "apps/sense/SenseM.h"

#include <cstdlib>

#include "apps/sense/Sense.h"
#include "interfaces/Timer.h"
#include "platform/pc/attributes.h"
#include "platform/pc/quil_state.h"
#include "platform/pc/results.h"
#include "types/dbg.h"

uint32_t SenseM$sampleTicks = SenseM$SAMPLE_TICKS;

static SenseM$node_t& SenseM$me() { return SenseM$node(zir_current_node()); }

// The sink records what arrives for the reading's origin, so that each node's delivery ratio
// is its own delivered over its own sampled.
static results_count_t SenseM$sampled;
static results_count_t SenseM$delivered;
static results_sample_t SenseM$hops;
static results_sample_t SenseM$latency;
static results_vector_t SenseM$hopsSeries;
static results_vector_t SenseM$latencySeries;

void SenseM$Figures$declare() {
  SenseM$sampled = results_declare_count("Sense", "sampled");
  SenseM$delivered = results_declare_count("Sense", "delivered");
  results_declare_ratio("Sense", "delivery_ratio", "delivered", "sampled");
  SenseM$hops = results_declare_sample("Sense", "hops");
  SenseM$latency = results_declare_sample("Sense", "latency", "s");
  SenseM$hopsSeries = results_declare_vector("Sense", "hops:vector");
  SenseM$latencySeries = results_declare_vector("Sense", "latency:vector", "s");
}

// When each node took its latest readings, by number, for the latency of those that reach the
// sink: the packet carries no time, and the nodes keep no common clock. It is the measurement's,
// not the nodes': a restart, which clears a node's state, leaves it, for the readings of the
// old life still on their way. Only a run that records has it.
struct SenseM$sampled_at_t {
  int64_t time;
  uint16_t seq;
  bool kept;
};
static SenseM$sampled_at_t* SenseM$sampledAt;  // SAMPLED_KEPT entries per node of the run

static SenseM$sampled_at_t& SenseM$sampledEntry(uint16_t origin, uint16_t seq) {
  return SenseM$sampledAt[static_cast<size_t>(origin) * SenseM$SAMPLED_KEPT + seq % SenseM$SAMPLED_KEPT];
}

static void SenseM$noteSampled(uint16_t seq) {
  if (SenseM$latency.slots == nullptr) return;
  if (SenseM$sampledAt == nullptr) {
    SenseM$sampledAt = static_cast<SenseM$sampled_at_t*>(
        std::calloc(static_cast<size_t>(zir_state.num_nodes) * SenseM$SAMPLED_KEPT, sizeof(SenseM$sampled_at_t)));
    if (SenseM$sampledAt == nullptr) return;  // out of memory: no latencies, the run goes on
  }
  SenseM$sampledEntry(ZIR_LOCAL_ADDRESS, seq) = {zir_now(), seq, true};
}

static void SenseM$recordArrival(const CollectM$reading_t& r) {
  if (r.origin >= zir_state.num_nodes) return;  // a front end's packet may name any node
  results_count_for(SenseM$delivered, r.origin);
  results_sample_for(SenseM$hops, r.origin, r.hops);
  results_vector_for(SenseM$hopsSeries, r.origin, r.hops);
  if (SenseM$sampledAt == nullptr) return;
  const SenseM$sampled_at_t& at = SenseM$sampledEntry(r.origin, r.seq);
  if (!at.kept || at.seq != r.seq) return;  // sampled too long ago: its entry was taken again
  const double latency = static_cast<double>(zir_now() - at.time) / static_cast<double>(TICKS_PER_SECOND);
  results_sample_for(SenseM$latency, r.origin, latency);
  results_vector_for(SenseM$latencySeries, r.origin, latency);
}

static void SenseM$put16(ZIR_Msg& m, int at, uint16_t v) {
  m.data[at] = static_cast<int8_t>(v & 0xFF);
  m.data[at + 1] = static_cast<int8_t>(v >> 8);
}

// Readings of neighbours that kept in step would meet at a node they cannot hear each other
// from at every period.
static uint32_t SenseM$jittered(uint32_t ticks) {
  return ticks - SenseM$JITTER / 2 + static_cast<uint32_t>(std::rand()) % SenseM$JITTER;
}

void SenseM$Collect$route(bool has) { (void)(has ? SenseM$Leds::redOff() : SenseM$Leds::redOn()); }

// Green changes with every reading that leaves the node or, at the sink, arrives.
static void SenseM$blink(SenseM$node_t& s) {
  s.green = !s.green;
  if (s.green) {
    (void)SenseM$Leds::greenOn();
  } else {
    (void)SenseM$Leds::greenOff();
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

// Each origin's readings that reached the sink, for its "delivered" attribute: the run's count,
// not a node's, so a restart of the sink leaves it.
static std::array<uint32_t, ZIRNODES> SenseM$deliveredOf;

// A reading the serial port cannot take now is refused before anything is said of it: the
// collection module then does not acknowledge it, and its sender sends it again.
bool SenseM$Collect$arrived(const CollectM$reading_t& r) {
  SenseM$node_t& s = SenseM$me();
  if (s.serialSize == SenseM$SERIAL_QUEUE) {
    dbg(DBG_ROUTE, "ROUTE: serial port busy, reading %u of node %u not taken\n", static_cast<unsigned>(r.seq),
        static_cast<unsigned>(r.origin));
    return false;
  }
  SenseM$blink(s);
  dbg(DBG_USR1, "SENSE: reading %u from node %u, seq %u, %u hops\n", static_cast<unsigned>(r.reading),
      static_cast<unsigned>(r.origin), static_cast<unsigned>(r.seq), static_cast<unsigned>(r.hops));
  SenseM$recordArrival(r);
  if (r.origin < ZIRNODES) attribute_for(r.origin, "delivered", ++SenseM$deliveredOf[r.origin]);
  s.serialOut[(s.serialHead + s.serialSize) % SenseM$SERIAL_QUEUE] = r;
  s.serialSize++;
  SenseM$trySerial(s);
  return true;
}

result_t SenseM$StdControl$init() {
  (void)SenseM$Leds::init();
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
  results_count(SenseM$sampled);
  SenseM$noteSampled(r.seq);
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
