// The LED service: per-node LED state, the pins, and a DBG_LED message per request.
// Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/quil_state.h"
#include "types/node_state.h"
#include "types/zir_types.h"

struct LedsC$node_t {
  uint8_t LedsC$ledsOn;  // bit set: that LED is on
};
LedsC$node_t& LedsC$node(int n);  // defined by the application, in its node record
inline constexpr ZIR_node_array<LedsC$node_t, LedsC$node, &LedsC$node_t::LedsC$ledsOn> LedsC$ledsOn{};

inline constexpr uint8_t LedsC$RED_BIT = 1;
inline constexpr uint8_t LedsC$GREEN_BIT = 2;
inline constexpr uint8_t LedsC$YELLOW_BIT = 4;

result_t LedsC$Leds$init();
result_t LedsC$Leds$redOn();
result_t LedsC$Leds$redOff();
result_t LedsC$Leds$greenOn();
result_t LedsC$Leds$greenOff();
result_t LedsC$Leds$yellowOn();
result_t LedsC$Leds$yellowOff();

// The same operations as one interface, for a component's wiring to name once
// (`using App$Leds = LedsC$Leds;`, then `App$Leds::redOn()` and the others).
struct LedsC$Leds {
  static result_t init() { return LedsC$Leds$init(); }
  static result_t redOn() { return LedsC$Leds$redOn(); }
  static result_t redOff() { return LedsC$Leds$redOff(); }
  static result_t greenOn() { return LedsC$Leds$greenOn(); }
  static result_t greenOff() { return LedsC$Leds$greenOff(); }
  static result_t yellowOn() { return LedsC$Leds$yellowOn(); }
  static result_t yellowOff() { return LedsC$Leds$yellowOff(); }
};
