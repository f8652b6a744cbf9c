// Medium access of each node. The channel is busy for a node while a frame on the air
// reaches it (the channel knows this from the links its frames were sent over), so a
// listen costs no sampling: a node that nothing reaches would hear only silence.
#include "system/radio/RadioMacM.h"

#include <cstdlib>

#include "platform/pc/radio_channel.h"
#include "platform/pc/results.h"
#include "system/radio/RadioC.h"
#include "types/dbg.h"

std::array<RadioMacM$state_t, ZIRNODES> RadioMacM$state;
static results_count_t RadioMacM$backoffs;
static results_count_t RadioMacM$dropped;

void RadioMacM$Figures$declare() {
  RadioMacM$backoffs = results_declare_count("RadioMac", "backoffs");
  RadioMacM$dropped = results_declare_count("RadioMac", "packets_dropped");
}

static RadioMacM$state_t& RadioMacM$mine() {
  return RadioMacM$state[zir_state.current_node.load(std::memory_order_relaxed)];
}

// 1 to window bit times.
static int RadioMacM$wait(int window) {
  const int slots = 1 + std::rand() % window;
  ZIRH_radio_timer_start(slots);
  return slots;
}

result_t RadioMacM$Send$send(ZIR_MsgPtr msg) {
  RadioMacM$state_t& st = RadioMacM$mine();
  if (st.state != RadioMacM$IDLE) return FAIL;
  st.msg = msg;
  st.state = RadioMacM$WAITING;
  st.tries = 0;
  const int slots = RadioMacM$wait(RadioMacM$FIRST_WINDOW);
  dbg(DBG_RADIO, "RADIO: waiting %d bit times before listening.\n", slots);
  return SUCCESS;
}

static void RadioMacM$finish(RadioMacM$state_t& st, result_t success) {
  ZIR_MsgPtr msg = st.msg;
  st.state = RadioMacM$IDLE;
  st.msg = nullptr;
  RadioMacM$Send$sendDone(msg, success);
}

void RadioMacM$Timer$fired() {
  RadioMacM$state_t& st = RadioMacM$mine();
  if (st.state != RadioMacM$WAITING) return;
  if (ZIRH_radio_busy()) {
    if (++st.tries >= RadioMacM$MAX_TRIES) {
      dbg(DBG_RADIO, "RADIO: channel busy %d times, packet dropped.\n", static_cast<int>(st.tries));
      results_count(RadioMacM$dropped);
      RadioMacM$finish(st, FAIL);
      return;
    }
    const int shift = st.tries < RadioMacM$MAX_WINDOW_SHIFT ? st.tries : RadioMacM$MAX_WINDOW_SHIFT;
    const int slots = RadioMacM$wait(RadioMacM$FIRST_WINDOW << shift);
    results_count(RadioMacM$backoffs);
    dbg(DBG_RADIO, "RADIO: channel busy, waiting %d bit times.\n", slots);
    return;
  }
  dbg(DBG_RADIO, "RADIO: channel clear, sending.\n");
  st.state = RadioMacM$SENDING;
  if (RadioMacM$Frame$send(st.msg) == FAIL) RadioMacM$finish(st, FAIL);
}

void RadioMacM$Frame$sendDone() {
  RadioMacM$state_t& st = RadioMacM$mine();
  if (st.state == RadioMacM$SENDING) RadioMacM$finish(st, SUCCESS);
}
