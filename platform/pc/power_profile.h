// A node's power profile: its supply and battery, the current each part draws in each state,
// and the time the microcontroller is taken to work per task and per event. The defaults, or
// a file of `part.state = number unit` lines (PLEXA_POWER). Read once, at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum power_entry_t : uint8_t {
  POWER_SUPPLY_VOLTAGE,
  POWER_BATTERY_CAPACITY,
  POWER_RADIO_OFF,
  POWER_RADIO_LISTEN,
  POWER_RADIO_RECEIVE,
  POWER_RADIO_TRANSMIT,
  POWER_MCU_ACTIVE,
  POWER_MCU_IDLE,
  POWER_MCU_PER_TASK,
  POWER_MCU_PER_EVENT,
  POWER_LED_RED_ON,
  POWER_LED_GREEN_ON,
  POWER_LED_YELLOW_ON,
  POWER_ADC_CONVERTING,
  POWER_UART_SENDING,
  POWER_ENTRIES,
};

enum power_dimension_t : uint8_t { POWER_VOLTAGE, POWER_CHARGE, POWER_CURRENT, POWER_DURATION };

struct power_entry_info_t {
  const char* name;             // as a profile writes it: "radio.listen"
  power_dimension_t dimension;
  const char* unit;             // the unit it is shown in
  double fallback;              // the default profile's value, in that unit
};
extern const std::array<power_entry_info_t, POWER_ENTRIES> power_entries;

// Every value in SI units: volts, coulombs, amperes, seconds.
struct power_profile_t {
  std::array<double, POWER_ENTRIES> value;
};

power_profile_t power_default_profile();
// Reads the profile file at `path`: 0, or -1 with one line saying why, its file and line
// first where a line is at fault, in `error` (no final period or line feed).
int power_read_profile(const char* path, power_profile_t* profile, char* error, size_t error_size);
// The profile as its own entries on one line, in the order above and each in its unit:
// "supply.voltage = 3 V; battery.capacity = 2500 mAh; ...".
void power_profile_text(const power_profile_t& profile, char* text, size_t size);
