// The random and the generic ADC model. adcValues is written by the command thread and
// read by the main thread, one entry at a time under adcValuesLock.
#include "platform/pc/adc_model.h"


#include "platform/pc/random.h"
#include "types/dbg.h"

inline constexpr uint16_t ADC_NO_VALUE = 0xFFFF;

std::array<std::array<uint16_t, ADC_NUM_PORTS_PER_NODE>, ZIRNODES> adcValues;
// Statically initialised: set_adc_value takes it under either model, and the command
// thread may call it before the model's init.
pthread_mutex_t adcValuesLock = PTHREAD_MUTEX_INITIALIZER;

static uint16_t random_reading() { return static_cast<uint16_t>(zir_rand() & 0x3FF); }

adc_model* create_random_adc_model() { return new adc_model{random_adc_init, random_adc_read}; }

adc_model* create_generic_adc_model() {
  return new adc_model{generic_adc_init, generic_adc_read};
}

void random_adc_init() {}

uint16_t random_adc_read(int, uint8_t, int64_t) { return random_reading(); }

void generic_adc_init() {
  pthread_mutex_lock(&adcValuesLock);
  for (auto& ports : adcValues) ports.fill(ADC_NO_VALUE);
  pthread_mutex_unlock(&adcValuesLock);
}

uint16_t generic_adc_read(int moteID, uint8_t port, int64_t) {
  if (moteID > ZIRNODES - 1 || moteID < 0) {
    dbg(DBG_ERROR,
        "GENERIC_ADC_MODEL: trying to read value with invalid parameters: [moteID = %d] "
        "[port = %d]",
        moteID, port);
    return ADC_NO_VALUE;
  }
  pthread_mutex_lock(&adcValuesLock);
  uint16_t value = adcValues[moteID][port];
  pthread_mutex_unlock(&adcValuesLock);
  // The draw stays outside the lock: the command thread must not wait on it.
  return value == ADC_NO_VALUE ? random_reading() : value;
}

void set_adc_value(int moteID, uint8_t port, uint16_t value) {
  if (moteID > ZIRNODES - 1 || moteID < 0) {
    dbg(DBG_ERROR,
        "GENERIC_ADC_MODEL: trying to set value with invalid parameters: [moteID = %d] "
        "[port = %d]\n",
        moteID, port);
    return;
  }
  pthread_mutex_lock(&adcValuesLock);
  adcValues[moteID][port] = value;
  pthread_mutex_unlock(&adcValuesLock);
}
