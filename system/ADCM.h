// The ADC of each node: getData samples a port through the run's ADC model and, one
// conversion time later, the reading reaches the front ends as AM_ADCDATAREADYEVENT and the
// application as dataReady. One conversion at a time per node. Per-node state, main thread only.
#pragma once

#include <cstdint>

#include "interfaces/ADC.h"
#include "platform/pc/events.h"
#include "types/node_state.h"
#include "types/zir_types.h"

// A conversion takes 100 microseconds of simulated time.
inline constexpr int64_t ADCM$CONVERSION_TICKS = 400;

struct ADCM$node_t {
  event_t* ADCM$converting;  // the conversion's ready event while one runs, or null
};
ADCM$node_t& ADCM$node(int n);  // defined by the application, in its node record
inline constexpr ZIR_node_array<ADCM$node_t, ADCM$node, &ADCM$node_t::ADCM$converting> ADCM$converting{};

// Takes the reading now (the model's value for this node and port at this time) and
// signals it when the conversion ends; FAIL while a conversion is running.
result_t ADCM$ADC$getData(uint8_t port);
// Defined by the application's wiring.
result_t ADCM$ADC$dataReady(uint8_t port, uint16_t data);

void ADCM$ready_handle(event_t* event, ZIR_state_t* state);  // the conversion's end
void ADCM$Figures$declare();  // samples: conversions that reached the application
