// The LED service of each node: remembers which LEDs are on and drives the shared pins.
// No request is compared with the current state; each one prints and drives its pin.
#include "system/LedsC.h"

#include "platform/pc/energy.h"
#include "platform/pc/hardware.h"
#include "platform/pc/hardware.quil.h"
#include "types/dbg.h"

static uint8_t& LedsC$mine() { return LedsC$ledsOn[zir_current_node()]; }

// What the LEDs draw is added up only in a run that records results: one test here.
static void LedsC$changed(energy_part_t led, bool on) {
  if (energy_measuring) [[unlikely]] energy_switch(zir_current_node(), led, on);
}

result_t LedsC$Leds$init() {
  __kolt_atomic_t atomic = __kolt_atomic_start();
  LedsC$mine() = 0;
  if (energy_measuring) energy_leds(zir_current_node(), 0);
  dbg(DBG_BOOT, "LEDS: initialized.\n");
  ZIRH_SET_RED_LED_PIN();
  ZIRH_SET_YELLOW_LED_PIN();
  ZIRH_SET_GREEN_LED_PIN();
  __kolt_atomic_end(atomic);
  return SUCCESS;
}

result_t LedsC$Leds$redOn() {
  dbg(DBG_LED, "LEDS: Red on.\n");
  __kolt_atomic_t atomic = __kolt_atomic_start();
  ZIRH_CLR_RED_LED_PIN();  // the pins are active low
  LedsC$mine() |= LedsC$RED_BIT;
  LedsC$changed(ENERGY_LED_RED, true);
  __kolt_atomic_end(atomic);
  return SUCCESS;
}

result_t LedsC$Leds$redOff() {
  dbg(DBG_LED, "LEDS: Red off.\n");
  __kolt_atomic_t atomic = __kolt_atomic_start();
  ZIRH_SET_RED_LED_PIN();
  LedsC$mine() &= static_cast<uint8_t>(~LedsC$RED_BIT);
  LedsC$changed(ENERGY_LED_RED, false);
  __kolt_atomic_end(atomic);
  return SUCCESS;
}

result_t LedsC$Leds$greenOn() {
  dbg(DBG_LED, "LEDS: Green on.\n");
  __kolt_atomic_t atomic = __kolt_atomic_start();
  ZIRH_CLR_GREEN_LED_PIN();
  LedsC$mine() |= LedsC$GREEN_BIT;
  LedsC$changed(ENERGY_LED_GREEN, true);
  __kolt_atomic_end(atomic);
  return SUCCESS;
}

result_t LedsC$Leds$greenOff() {
  dbg(DBG_LED, "LEDS: Green off.\n");
  __kolt_atomic_t atomic = __kolt_atomic_start();
  ZIRH_SET_GREEN_LED_PIN();
  LedsC$mine() &= static_cast<uint8_t>(~LedsC$GREEN_BIT);
  LedsC$changed(ENERGY_LED_GREEN, false);
  __kolt_atomic_end(atomic);
  return SUCCESS;
}

result_t LedsC$Leds$yellowOn() {
  dbg(DBG_LED, "LEDS: Yellow on.\n");
  __kolt_atomic_t atomic = __kolt_atomic_start();
  ZIRH_CLR_YELLOW_LED_PIN();
  LedsC$mine() |= LedsC$YELLOW_BIT;
  LedsC$changed(ENERGY_LED_YELLOW, true);
  __kolt_atomic_end(atomic);
  return SUCCESS;
}

result_t LedsC$Leds$yellowOff() {
  dbg(DBG_LED, "LEDS: Yellow off.\n");
  __kolt_atomic_t atomic = __kolt_atomic_start();
  ZIRH_SET_YELLOW_LED_PIN();
  LedsC$mine() &= static_cast<uint8_t>(~LedsC$YELLOW_BIT);
  LedsC$changed(ENERGY_LED_YELLOW, false);
  __kolt_atomic_end(atomic);
  return SUCCESS;
}
