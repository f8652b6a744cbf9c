// The ADC models: a random 10-bit reading, or a per-node, per-port table set from the
// front end. Reads on the main thread; set_adc_value on the command thread.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>

#include "platform/pc/quil_state.h"

inline constexpr int ADC_NUM_PORTS_PER_NODE = 256;

struct adc_model {
  void (*init)();
  uint16_t (*read)(int moteID, uint8_t port, int64_t ftime);
};

extern std::array<std::array<uint16_t, ADC_NUM_PORTS_PER_NODE>, ZIRNODES> adcValues;  // 0xFFFF: unset
extern pthread_mutex_t adcValuesLock;  // held for one entry at a time. Order: platform/pc/locks.h

adc_model* create_random_adc_model();
adc_model* create_generic_adc_model();
void set_adc_value(int moteID, uint8_t port, uint16_t value);

void random_adc_init();
uint16_t random_adc_read(int moteID, uint8_t port, int64_t ftime);
void generic_adc_init();
uint16_t generic_adc_read(int moteID, uint8_t port, int64_t ftime);
