// Low-power listening for each node. Times are counted in bit slots, as the radio's timer
// counts them: a node's checks keep the phase drawn when it starts, one check interval apart,
// whatever it did meanwhile; a check that falls while the radio is on anyway is not made.
#include "system/radio/RadioLplM.h"


#include "platform/pc/radio_channel.h"
#include "platform/pc/random.h"
#include "platform/pc/results.h"
#include "system/radio/RadioBackoff.h"
#include "system/radio/RadioC.h"
#include "system/radio/RadioLineM.h"
#include "types/dbg.h"

std::array<RadioLplM$state_t, ZIRNODES> RadioLplM$state;
param_t RadioLplM$checkInterval = {"CHECK_INTERVAL", PARAM_DURATION, 100 * PARAM_MS, 10 * PARAM_MS,
                                   10 * TICKS_PER_SECOND, nullptr};
param_t RadioLplM$sampleBits = {"SAMPLE_BITS", PARAM_COUNT, 8, 1, 200, "bit times"};
param_t RadioLplM$listenWindow = {"LISTEN_WINDOW", PARAM_DURATION, 10 * PARAM_MS, 1 * PARAM_MS, TICKS_PER_SECOND,
                                  nullptr};
param_t RadioLplM$backoffWindow = {"BACKOFF_WINDOW", PARAM_COUNT, 64, 1, 32767, "bit times"};
param_t RadioLplM$tries = {"TRIES", PARAM_COUNT, 10, 1, 255, "listens"};
static param_t* const RadioLplM$params[] = {&RadioLplM$checkInterval, &RadioLplM$sampleBits,
                                            &RadioLplM$listenWindow,  &RadioLplM$backoffWindow,
                                            &RadioLplM$tries,         nullptr};
static results_count_t RadioLplM$backoffs;
static results_count_t RadioLplM$dropped;
static results_count_t RadioLplM$checks;
static results_count_t RadioLplM$checksBusy;
static results_count_t RadioLplM$longPreambles;
static results_count_t RadioLplM$shortPreambles;

void RadioLplM$Figures$declare() {
  RadioLplM$backoffs = results_declare_count("RadioMac", "backoffs");
  RadioLplM$dropped = results_declare_count("RadioMac", "packets_dropped");
  RadioLplM$checks = results_declare_count("RadioMac", "checks");
  RadioLplM$checksBusy = results_declare_count("RadioMac", "checks_busy");
  RadioLplM$longPreambles = results_declare_count("RadioMac", "preambles_long");
  RadioLplM$shortPreambles = results_declare_count("RadioMac", "preambles_short");
}

static RadioLplM$state_t& RadioLplM$mine() {
  return RadioLplM$state[zir_current_node()];
}

static int64_t RadioLplM$bits(const param_t& p) { return p.value / ZIRH_RADIO_TICKS_PER_BIT; }
static int64_t RadioLplM$slot() { return zir_now() / ZIRH_RADIO_TICKS_PER_BIT; }

int32_t RadioLplM$longPreamble() {
  const int64_t bits = RadioLplM$bits(RadioLplM$checkInterval) + RadioLplM$sampleBits.value;
  return static_cast<int32_t>(bits + (bits & 1));
}

int32_t RadioLplM$hearingBits() { return RadioLplM$longPreamble() + RadioLineM$MAX_BITS; }

// The radio's timer, in the middle of bit slot `slot` (the next one at the soonest).
static void RadioLplM$wakeAt(int64_t slot) {
  const int64_t slots = slot - RadioLplM$slot() - 1;
  RadioLplM$Radio$timer(static_cast<int>(slots > 0 ? slots : 0));
}

static void RadioLplM$sleep(RadioLplM$state_t& st) {
  st.state = RadioLplM$SLEEPING;
  RadioLplM$Radio$power(false);
  const int64_t interval = RadioLplM$bits(RadioLplM$checkInterval);
  const int64_t now = RadioLplM$slot();
  if (st.nextCheck <= now) st.nextCheck += ((now - st.nextCheck) / interval + 1) * interval;
  RadioLplM$wakeAt(st.nextCheck);
}

// On, for a frame on its way: until it has been heard, the channel is quiet, or the time a
// frame can take after its preamble began has passed.
static void RadioLplM$hear(RadioLplM$state_t& st) {
  st.state = RadioLplM$HEARING;
  RadioLplM$Radio$timer(RadioLplM$hearingBits() - 1);
}

// After a packet is given up or sent and its window is over: a frame on the air is heard out.
static void RadioLplM$settle(RadioLplM$state_t& st) {
  if (RadioLplM$Radio$busy()) {
    RadioLplM$hear(st);
  } else {
    RadioLplM$sleep(st);
  }
}

// The wait before the next listen, after `tries` busy ones.
static int RadioLplM$wait(int tries) {
  const int slots = RadioBackoff$draw(RadioBackoff$window(RadioLplM$backoffWindow.value, tries));
  RadioLplM$Radio$timer(slots);
  return slots;
}

result_t RadioLplM$Send$send(ZIR_MsgPtr msg) {
  RadioLplM$state_t& st = RadioLplM$mine();
  if (st.state == RadioLplM$WAITING || st.state == RadioLplM$SENDING) return FAIL;
  st.msg = msg;
  st.state = RadioLplM$WAITING;
  st.tries = 0;
  RadioLplM$Radio$power(true);
  const int slots = RadioLplM$wait(0);
  dbg(DBG_RADIO, "RADIO: waiting %d bit times before listening.\n", slots);
  return SUCCESS;
}

static void RadioLplM$finish(RadioLplM$state_t& st, result_t success) {
  ZIR_MsgPtr msg = st.msg;
  st.msg = nullptr;
  RadioLplM$Send$sendDone(msg, success);
}

// Whether `to` is in the listen window that followed the frame this node received from it
// last, with a slot to spare when this frame starts at the next one.
static bool RadioLplM$listens(const RadioLplM$state_t& st, uint16_t to) {
  return to != ZIR_BCAST_ADDR && to == st.heardFrom && st.heardAt > 0 &&
         RadioLplM$slot() + 2 <= st.heardAt + RadioLplM$bits(RadioLplM$listenWindow);
}

static void RadioLplM$transmit(RadioLplM$state_t& st) {
  const uint16_t to = st.msg->addr;
  int32_t lead = RadioLplM$longPreamble();
  if (RadioLplM$listens(st, to)) {
    lead = 0;
    results_count(RadioLplM$shortPreambles);
    dbg(DBG_RADIO, "RADIO: channel clear, sending to %u in its listen window, short preamble.\n",
        static_cast<unsigned>(to));
  } else {
    results_count(RadioLplM$longPreambles);
    dbg(DBG_RADIO, "RADIO: channel clear, sending after a preamble of %d bits.\n", static_cast<int>(lead));
  }
  st.state = RadioLplM$SENDING;
  if (RadioLplM$Frame$send(st.msg, lead) == FAIL) {
    st.state = RadioLplM$LISTENING;
    RadioLplM$finish(st, FAIL);
    if (st.state == RadioLplM$LISTENING) RadioLplM$settle(st);
  }
}

static void RadioLplM$Radio$fired() {
  RadioLplM$state_t& st = RadioLplM$mine();
  switch (st.state) {
    case RadioLplM$SLEEPING:
      st.state = RadioLplM$CHECKING;
      results_count(RadioLplM$checks);
      RadioLplM$Radio$power(true);
      RadioLplM$Radio$timer(static_cast<int>(RadioLplM$sampleBits.value) - 1);  // on for exactly that long
      return;
    case RadioLplM$CHECKING:
      if (RadioLplM$Radio$busy()) {
        results_count(RadioLplM$checksBusy);
        dbg(DBG_RADIO, "RADIO: channel busy at the check, radio stays on.\n");
        RadioLplM$hear(st);
      } else {
        dbg(DBG_RADIO, "RADIO: channel quiet at the check, radio off.\n");
        RadioLplM$sleep(st);
      }
      return;
    case RadioLplM$HEARING:
      dbg(DBG_RADIO, "RADIO: no frame heard within %d bit times, radio off.\n", static_cast<int>(RadioLplM$hearingBits()));
      RadioLplM$sleep(st);
      return;
    case RadioLplM$LISTENING:
      if (RadioLplM$Radio$busy()) {
        dbg(DBG_RADIO, "RADIO: listen window over, a frame on the air, radio stays on.\n");
        RadioLplM$hear(st);
      } else {
        dbg(DBG_RADIO, "RADIO: listen window over, radio off.\n");
        RadioLplM$sleep(st);
      }
      return;
    case RadioLplM$WAITING:
      break;
    default:
      return;
  }
  if (!RadioLplM$Radio$busy()) {
    RadioLplM$transmit(st);
    return;
  }
  if (++st.tries >= RadioLplM$tries.value) {
    dbg(DBG_RADIO, "RADIO: channel busy %d times, packet dropped.\n", static_cast<int>(st.tries));
    results_count(RadioLplM$dropped);
    st.state = RadioLplM$LISTENING;  // no packet: a send from sendDone starts anew
    RadioLplM$finish(st, FAIL);
    if (st.state == RadioLplM$LISTENING) RadioLplM$settle(st);
    return;
  }
  const int slots = RadioLplM$wait(st.tries);
  results_count(RadioLplM$backoffs);
  dbg(DBG_RADIO, "RADIO: channel busy, waiting %d bit times.\n", slots);
}

// The listen window first, so that a send from sendDone finds the radio on and replaces it.
static void RadioLplM$Frame$sendDone() {
  RadioLplM$state_t& st = RadioLplM$mine();
  if (st.state != RadioLplM$SENDING) return;
  st.state = RadioLplM$LISTENING;
  const int window = static_cast<int>(RadioLplM$bits(RadioLplM$listenWindow));
  RadioLplM$Radio$timer(window - 1);
  dbg(DBG_RADIO, "RADIO: frame sent, radio on for %d bit times.\n", window);
  RadioLplM$finish(st, SUCCESS);
}

// A frame heard whole: its sender listens for a while now. A node that woke for it sleeps
// again, unless what it was handed up made it send.
static ZIR_MsgPtr RadioLplM$Frame$receive(ZIR_MsgPtr msg, uint16_t source) {
  RadioLplM$state_t& st = RadioLplM$mine();
  st.heardFrom = source;
  st.heardAt = RadioLplM$slot();
  ZIR_MsgPtr next = RadioLplM$Receive$receive(msg);
  if (st.state == RadioLplM$HEARING || st.state == RadioLplM$CHECKING || st.state == RadioLplM$LISTENING) {
    dbg(DBG_RADIO, "RADIO: frame heard, radio off.\n");
    RadioLplM$sleep(st);
  }
  return next;
}

static void RadioLplM$Radio$quiet() {
  RadioLplM$state_t& st = RadioLplM$mine();
  if (st.state != RadioLplM$HEARING) return;
  dbg(DBG_RADIO, "RADIO: channel quiet again, radio off.\n");
  RadioLplM$sleep(st);
}

static void RadioLplM$initialise(int node) { RadioLplM$state[node] = {}; }
static result_t RadioLplM$StdControl$init() { return SUCCESS; }

// Asleep, the first check at a random point of the first interval: nodes started together
// would otherwise wake together.
static result_t RadioLplM$StdControl$start() {
  RadioLplM$state_t& st = RadioLplM$mine();
  st.state = RadioLplM$SLEEPING;
  RadioLplM$Radio$power(false);
  st.nextCheck = RadioLplM$slot() + 1 + zir_rand() % RadioLplM$bits(RadioLplM$checkInterval);
  RadioLplM$wakeAt(st.nextCheck);
  return SUCCESS;
}

static result_t RadioLplM$StdControl$stop() {
  RadioLplM$Radio$timerStop();
  RadioLplM$Radio$power(false);
  return SUCCESS;
}

const mac_driver_t RadioLplM$mac = {
    "lpl",
    RadioLplM$params,
    true,
    RadioLplM$Figures$declare,
    RadioLplM$initialise,
    RadioLplM$StdControl$init,
    RadioLplM$StdControl$start,
    RadioLplM$StdControl$stop,
    RadioLplM$Send$send,
    RadioLplM$Frame$sendDone,
    RadioLplM$Frame$receive,
    RadioLplM$Radio$fired,
    RadioLplM$Radio$quiet,
};
