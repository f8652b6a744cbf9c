// A flood: node 0 starts a new flood every 5 seconds; every other node that hears a flood
// newer than the last it knew shows it, waits a random delay and broadcasts it on, once. The
// delay keeps the neighbours that heard the same packet from sending at the same moment.
// Like every component it never names a node: it runs as the current one.
#include <cstdlib>

#include "Flood.h"
#include "interfaces/Timer.h"
#include "types/dbg.h"

inline constexpr uint16_t FloodM$ORIGIN = 0;      // the node that starts every flood
inline constexpr uint32_t FloodM$PERIOD = 5120;   // clock counts of 1/1024 s: 5 s
inline constexpr uint32_t FloodM$DELAY = 64;      // a relay waits rand() % 64 counts, and more
inline constexpr uint8_t FloodM$AM_TYPE = 30;     // the handler type of its packets
inline constexpr uint8_t FloodM$LENGTH = 5;       // sequence number, hops, sender

static FloodM$node_t& FloodM$self() {
  return FloodM$node(zir_current_node());
}

// Sequence number and sender 16 bits little-endian, like every payload, the hops between.
static void FloodM$fill(ZIR_Msg& packet, uint16_t seq, uint8_t hops) {
  packet.type = FloodM$AM_TYPE;
  packet.data[0] = static_cast<int8_t>(seq & 0xff);
  packet.data[1] = static_cast<int8_t>(seq >> 8);
  packet.data[2] = static_cast<int8_t>(hops);
  packet.data[3] = static_cast<int8_t>(ZIR_LOCAL_ADDRESS & 0xff);
  packet.data[4] = static_cast<int8_t>(ZIR_LOCAL_ADDRESS >> 8);
}

// The radio holds one packet until its sendDone: a flood that finds it busy is not sent.
static void FloodM$send(uint16_t seq, uint8_t hops, const char* what) {
  FloodM$node_t& self = FloodM$self();
  if (self.FloodM$sending) {
    dbg(DBG_USR1, "flood %u not %s: the radio is busy\n", unsigned{seq}, what);
    (void)FloodM$Leds::redOn();
    return;
  }
  FloodM$fill(self.FloodM$packet, seq, hops);
  if (FloodM$RadioSend$send(ZIR_BCAST_ADDR, FloodM$LENGTH, &self.FloodM$packet) == SUCCESS) {
    self.FloodM$sending = true;
    dbg(DBG_USR1, "flood %u %s\n", unsigned{seq}, what);
  }
}

result_t FloodM$StdControl$init() {
  (void)FloodM$Leds::init();
  return SUCCESS;
}

// Only the origin has a period; the others start their delay when a flood reaches them.
result_t FloodM$StdControl$start() {
  if (ZIR_LOCAL_ADDRESS != FloodM$ORIGIN) return SUCCESS;
  return FloodM$Period$start(TIMER_REPEAT, FloodM$PERIOD);
}

result_t FloodM$StdControl$stop() { return SUCCESS; }

result_t FloodM$Period$fired() {
  FloodM$node_t& self = FloodM$self();
  self.FloodM$seq++;
  FloodM$send(self.FloodM$seq, 0, "sent");
  return SUCCESS;
}

result_t FloodM$Delay$fired() {
  const FloodM$node_t& self = FloodM$self();
  FloodM$send(self.FloodM$seq, self.FloodM$hops, "relayed");
  return SUCCESS;
}

result_t FloodM$RadioSend$sendDone(ZIR_MsgPtr msg, result_t success) {
  FloodM$node_t& self = FloodM$self();
  if (msg == &self.FloodM$packet) self.FloodM$sending = false;
  if (success == FAIL) dbg(DBG_USR1, "flood lost: the channel stayed busy\n");
  return SUCCESS;
}

// A newer flood is shown and relayed after a delay drawn from the run's random numbers; a
// copy of one already known is left alone.
ZIR_MsgPtr FloodM$ReceiveMsg$receive(ZIR_MsgPtr msg) {
  FloodM$node_t& self = FloodM$self();
  if (msg->type != FloodM$AM_TYPE || msg->length < FloodM$LENGTH) return msg;
  const auto* data = reinterpret_cast<const uint8_t*>(msg->data);
  const uint16_t seq = static_cast<uint16_t>(data[0] | data[1] << 8);
  const uint8_t hops = static_cast<uint8_t>(data[2] + 1);
  const unsigned from = data[3] | data[4] << 8;
  const bool newer = !self.FloodM$heard || static_cast<int16_t>(seq - self.FloodM$seq) > 0;
  if (ZIR_LOCAL_ADDRESS == FloodM$ORIGIN || !newer) return msg;
  self.FloodM$heard = true;
  self.FloodM$seq = seq;
  self.FloodM$hops = hops;
  self.FloodM$green = !self.FloodM$green;  // there is no toggle: the LED's state is ours to keep
  (void)(self.FloodM$green ? FloodM$Leds::greenOn() : FloodM$Leds::greenOff());
  const uint32_t delay = static_cast<uint32_t>(std::rand()) % FloodM$DELAY;
  dbg(DBG_USR1, "flood %u from %u, hop %u: relay timer of %u counts\n", unsigned{seq}, from, unsigned{hops},
      unsigned{delay});
  (void)FloodM$Delay$start(TIMER_ONE_SHOT, delay);
  return msg;
}
