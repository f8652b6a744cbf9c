// The counter application: each expiry of timer 0 advances the node's counter and shows
// its bit 0 on green, bit 1 on red and bit 2 on yellow, all three switched every time.
#include "apps/countled/CountLedM.h"

#include "apps/countled/CountLed.h"
#include "interfaces/Timer.h"
#include "types/dbg.h"

static int32_t& CountLedM$mine() {
  return CountLedM$s_counter[zir_current_node()];
}

result_t CountLedM$StdControl$init() {
  (void)CountLedM$Leds$init();
  return SUCCESS;
}

// 1000 counts asked; the timer service makes it a period of 995 counts.
result_t CountLedM$StdControl$start() {
  CountLedM$mine() = 0;
  return CountLedM$Timer$start(TIMER_REPEAT, 1000);
}

// FAIL when the driver stops the node: the timer service has already cleared timer 0.
result_t CountLedM$StdControl$stop() { return CountLedM$Timer$stop(); }

result_t CountLedM$Timer$fired() {
  const int32_t counter = ++CountLedM$mine();
  dbg(DBG_USR1, "timer fired, counter: %d\n", counter);
  if (counter & 1) {
    (void)CountLedM$Leds$greenOn();
  } else {
    (void)CountLedM$Leds$greenOff();
  }
  if (counter & 2) {
    (void)CountLedM$Leds$redOn();
  } else {
    (void)CountLedM$Leds$redOff();
  }
  if (counter & 4) {
    (void)CountLedM$Leds$yellowOn();
  } else {
    (void)CountLedM$Leds$yellowOff();
  }
  return SUCCESS;
}
