// The global simulation state and the model initialisation order.
#include "platform/pc/quil_state.h"

#include "platform/pc/adc_model.h"
#include "platform/pc/rfm_model.h"
#include "platform/pc/spatial_model.h"
#include "types/dbg.h"

ZIR_state_t zir_state;
uint16_t ZIR_LOCAL_ADDRESS = 1;
uint8_t ZIR_AM_GROUP = ZIR_DEFAULT_AM_GROUP;

// The spatial model draws first: its 3000 draws come before the boot times.
void zir_state_model_init() {
  dbg_clear(DBG_SIM | DBG_BOOT, "SIM: spatial model initialized.\n");
  zir_state.space->init();
  dbg_clear(DBG_SIM | DBG_BOOT, "SIM: RFM model initialized at %i kbit/sec.\n", zir_state.radio_kb_rate);
  zir_state.rfm->init();
  dbg_clear(DBG_SIM | DBG_BOOT, "SIM: ADC model initialized.\n");
  zir_state.adc->init();
}
