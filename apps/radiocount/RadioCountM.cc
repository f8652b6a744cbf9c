// The radio counter of each node. A packet carries the counter's low 16 bits and the
// sender's address, both little-endian: the packet record has no field for its source.
#include "apps/radiocount/RadioCountM.h"

#include <cstdlib>
#include <cstring>

#include "apps/radiocount/RadioCount.h"
#include "interfaces/Timer.h"
#include "platform/pc/attributes.h"
#include "platform/pc/results.h"
#include "types/dbg.h"

// Read once, at the first node's start: -1 off, 1 on, 0 not read yet. Not per node.
static int8_t RadioCountM$sending;

static results_count_t RadioCountM$sent;
static results_count_t RadioCountM$received;

void RadioCountM$Figures$declare() {
  RadioCountM$sent = results_declare_count("RadioCount", "sent");
  RadioCountM$received = results_declare_count("RadioCount", "received");
}

result_t RadioCountM$StdControl$init() {
  if (RadioCountM$sending == 0) {
    const char* value = std::getenv(RadioCountM$SEND_SWITCH);
    RadioCountM$sending = value != nullptr && std::strcmp(value, "off") == 0 ? -1 : 1;
  }
  (void)RadioCountM$Leds::init();
  return SUCCESS;
}

result_t RadioCountM$StdControl$start() {
  RadioCountM$counter[zir_current_node()] = 0;
  return RadioCountM$Timer$start(TIMER_REPEAT, 1000);
}

result_t RadioCountM$StdControl$stop() { return RadioCountM$Timer$stop(); }

// The counter's line is the counter application's, which front ends read; what was sent
// follows on a line of its own.
result_t RadioCountM$Timer$fired() {
  const int n = zir_current_node();
  const int32_t counter = ++RadioCountM$counter[n];
  dbg(DBG_USR1, "timer fired, counter: %d\n", counter);
  if (RadioCountM$sending < 0) return SUCCESS;
  if (RadioCountM$pending[n]) {
    dbg(DBG_USR1, "not sent: the last counter is still on its way\n");
    return SUCCESS;
  }
  ZIR_Msg& msg = RadioCountM$msg[n];
  msg.type = RadioCountM$AM_TYPE;
  msg.data[0] = static_cast<int8_t>(counter & 0xFF);
  msg.data[1] = static_cast<int8_t>((counter >> 8) & 0xFF);
  msg.data[2] = static_cast<int8_t>(ZIR_LOCAL_ADDRESS & 0xFF);
  msg.data[3] = static_cast<int8_t>(ZIR_LOCAL_ADDRESS >> 8);
  if (RadioCountM$SendMsg$send(ZIR_BCAST_ADDR, RadioCountM$LENGTH, &msg) == SUCCESS) {
    RadioCountM$pending[n] = 1;
    dbg(DBG_USR1, "sent counter: %d\n", counter);
    results_count(RadioCountM$sent);
  } else {
    dbg(DBG_USR1, "not sent: the radio refused counter %d\n", counter);
  }
  return SUCCESS;
}

result_t RadioCountM$SendMsg$sendDone(ZIR_MsgPtr, result_t) {
  RadioCountM$pending[zir_current_node()] = 0;
  return SUCCESS;
}

// Shown on the LEDs as the counter application shows its own: bit 0 green, 1 red, 2 yellow.
ZIR_MsgPtr RadioCountM$ReceiveMsg$receive(ZIR_MsgPtr msg) {
  if (msg->length < RadioCountM$LENGTH) {
    dbg(DBG_USR1, "received %d bytes: no counter\n", msg->length);
    return msg;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(msg->data);
  const int counter = data[0] | (data[1] << 8);
  const int from = data[2] | (data[3] << 8);
  dbg(DBG_USR1, "received counter: %d from %d\n", counter, from);
  results_count(RadioCountM$received);
  attribute("counter_heard", counter);
  attribute_node("heard_from", from);
  (void)((counter & 1) ? RadioCountM$Leds::greenOn() : RadioCountM$Leds::greenOff());
  (void)((counter & 2) ? RadioCountM$Leds::redOn() : RadioCountM$Leds::redOff());
  (void)((counter & 4) ? RadioCountM$Leds::yellowOn() : RadioCountM$Leds::yellowOff());
  return msg;
}
