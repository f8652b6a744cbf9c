// Medium access with carrier sense, for each node. The channel is busy for a node while a
// frame on the air reaches it (the channel knows this from the links its frames were sent
// over), so a listen costs no sampling: a node that nothing reaches would hear only silence.
#include "system/radio/RadioCsmaM.h"

#include "platform/pc/results.h"
#include "system/radio/RadioBackoff.h"
#include "system/radio/RadioC.h"
#include "types/dbg.h"

std::array<RadioCsmaM$state_t, ZIRNODES> RadioCsmaM$state;
param_t RadioCsmaM$backoffWindow = {"BACKOFF_WINDOW", PARAM_COUNT, 64, 1, 32767, "bit times"};
param_t RadioCsmaM$tries = {"TRIES", PARAM_COUNT, 10, 1, 255, "listens"};
static param_t* const RadioCsmaM$params[] = {&RadioCsmaM$backoffWindow, &RadioCsmaM$tries, nullptr};
static results_count_t RadioCsmaM$backoffs;
static results_count_t RadioCsmaM$dropped;

void RadioCsmaM$Figures$declare() {
  RadioCsmaM$backoffs = results_declare_count("RadioMac", "backoffs");
  RadioCsmaM$dropped = results_declare_count("RadioMac", "packets_dropped");
}

static RadioCsmaM$state_t& RadioCsmaM$mine() {
  return RadioCsmaM$state[zir_current_node()];
}

// The wait before the next listen, after `tries` busy ones.
static int RadioCsmaM$wait(int tries) {
  const int slots = RadioBackoff$draw(RadioBackoff$window(RadioCsmaM$backoffWindow.value, tries));
  RadioCsmaM$Radio$timer(slots);
  return slots;
}

result_t RadioCsmaM$Send$send(ZIR_MsgPtr msg) {
  RadioCsmaM$state_t& st = RadioCsmaM$mine();
  if (st.state != RadioCsmaM$IDLE) return FAIL;
  st.msg = msg;
  st.state = RadioCsmaM$WAITING;
  st.tries = 0;
  const int slots = RadioCsmaM$wait(0);
  dbg(DBG_RADIO, "RADIO: waiting %d bit times before listening.\n", slots);
  return SUCCESS;
}

static void RadioCsmaM$finish(RadioCsmaM$state_t& st, result_t success) {
  ZIR_MsgPtr msg = st.msg;
  st.state = RadioCsmaM$IDLE;
  st.msg = nullptr;
  RadioCsmaM$Send$sendDone(msg, success);
}

void RadioCsmaM$Radio$fired() {
  RadioCsmaM$state_t& st = RadioCsmaM$mine();
  if (st.state != RadioCsmaM$WAITING) return;
  if (RadioCsmaM$Radio$busy()) {
    if (++st.tries >= RadioCsmaM$tries.value) {
      dbg(DBG_RADIO, "RADIO: channel busy %d times, packet dropped.\n", static_cast<int>(st.tries));
      results_count(RadioCsmaM$dropped);
      RadioCsmaM$finish(st, FAIL);
      return;
    }
    const int slots = RadioCsmaM$wait(st.tries);
    results_count(RadioCsmaM$backoffs);
    dbg(DBG_RADIO, "RADIO: channel busy, waiting %d bit times.\n", slots);
    return;
  }
  dbg(DBG_RADIO, "RADIO: channel clear, sending.\n");
  st.state = RadioCsmaM$SENDING;
  if (RadioCsmaM$Frame$send(st.msg) == FAIL) RadioCsmaM$finish(st, FAIL);
}

void RadioCsmaM$Frame$sendDone() {
  RadioCsmaM$state_t& st = RadioCsmaM$mine();
  if (st.state == RadioCsmaM$SENDING) RadioCsmaM$finish(st, SUCCESS);
}

static ZIR_MsgPtr RadioCsmaM$Frame$receive(ZIR_MsgPtr msg, uint16_t) { return RadioCsmaM$Receive$receive(msg); }
static void RadioCsmaM$initialise(int node) { RadioCsmaM$state[node] = {}; }
static result_t RadioCsmaM$StdControl$init() { return SUCCESS; }
// The radio is on for as long as the node is.
static result_t RadioCsmaM$StdControl$start() {
  RadioCsmaM$Radio$power(true);
  return SUCCESS;
}
static result_t RadioCsmaM$StdControl$stop() {
  RadioCsmaM$Radio$power(false);
  return SUCCESS;
}
static void RadioCsmaM$Radio$quiet() {}

const mac_driver_t RadioCsmaM$mac = {
    "csma",
    RadioCsmaM$params,
    false,
    RadioCsmaM$Figures$declare,
    RadioCsmaM$initialise,
    RadioCsmaM$StdControl$init,
    RadioCsmaM$StdControl$start,
    RadioCsmaM$StdControl$stop,
    RadioCsmaM$Send$send,
    RadioCsmaM$Frame$sendDone,
    RadioCsmaM$Frame$receive,
    RadioCsmaM$Radio$fired,
    RadioCsmaM$Radio$quiet,
};
