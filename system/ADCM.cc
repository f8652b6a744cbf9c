// The ADC: the value is sampled when the conversion starts and held until it ends. The
// ready event is forced so that it is always released; one whose node has stopped or
// restarted since getData no longer matches ADCM$converting and is dropped without a signal.
#include "system/ADCM.h"

#include <cstring>

#include "platform/pc/adc_model.h"
#include "platform/pc/energy.h"
#include "platform/pc/event_queue.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/quil_state.h"
#include "platform/pc/results.h"
#include "types/dbg.h"

namespace {
results_count_t ADCM$samples;

struct ADCM$ready_data_t {
  uint8_t port;
  uint16_t data;
};
}  // namespace

void ADCM$Figures$declare() { ADCM$samples = results_declare_count("ADC", "samples"); }

result_t ADCM$ADC$getData(uint8_t port) {
  const int n = zir_current_node();
  if (ADCM$converting[n] != nullptr) {
    dbg(DBG_ADC, "ADC: Busy, conversion on port %i refused.\n", int{port});
    return FAIL;
  }
  event_t* event = event_node_alloc(zir_now() + ADCM$CONVERSION_TICKS, ADCM$ready_handle, sizeof(ADCM$ready_data_t));
  auto* data = static_cast<ADCM$ready_data_t*>(event->data);
  data->port = port;
  data->data = zir_state.adc->read(n, port, zir_now());
  ADCM$converting[n] = event;
  if (energy_measuring) energy_switch(n, ENERGY_ADC, true);
  dbg(DBG_ADC, "ADC: Conversion on port %i started.\n", int{port});
  queue_insert_event(&zir_state.queue, event);
  return SUCCESS;
}

void ADCM$ready_handle(event_t* event, ZIR_state_t*) {
  const int n = zir_current_node();
  const auto* data = static_cast<const ADCM$ready_data_t*>(event->data);
  ADCDataReadyEvent ready;
  std::memset(&ready, 0, sizeof ready);  // the padding byte goes out too
  ready.port = data->port;
  ready.data = data->data;
  const bool current = ADCM$converting[n] == event;
  if (current) {
    ADCM$converting[n] = nullptr;  // free again before dataReady, which may ask again
    if (energy_measuring) energy_switch(n, ENERGY_ADC, false);
  }
  event_cleanup(event);
  if (!current || !zir_state.moteOn[n]) return;
  dbg(DBG_ADC, "ADC: Port %i reads %u.\n", int{ready.port}, unsigned{ready.data});
  results_count(ADCM$samples);
  sendPlexaEvent(static_cast<uint16_t>(n), AM_ADCDATAREADYEVENT, zir_now(), &ready);
  (void)ADCM$ADC$dataReady(ready.port, ready.data);
}
