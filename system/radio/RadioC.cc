// The radio stack's entry points from the channel, its control, its per-node reset and the
// run's choice of MAC.
#include "system/radio/RadioC.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pc/params.h"
#include "platform/pc/results_run.h"
#include "platform/pc/zir.h"

// Passes channel signals, start and stop, and per-node resets on to the layers, the MAC's share
// through the table RadioC$mac points to. RadioC$Mac$choose sets that pointer and
// RadioFrameM$carrySource together, because the frame layout follows the MAC; a change while
// frames are under way would make their bytes read wrongly.
const mac_driver_t* RadioC$mac = &RadioCsmaM$mac;
static bool RadioC$chosen;

void SIG_RADIO_BIT_interrupt(char bit) { RadioLineM$Radio$bit(bit); }
void SIG_RADIO_QUIET_interrupt() {
  RadioLineM$Radio$quiet();
  RadioC$mac->channel_quiet();
}
void SIG_RADIO_SENT_interrupt() { RadioLineM$Radio$sent(); }
void SIG_RADIO_TIMER_interrupt() { RadioC$mac->timer_fired(); }

void RadioC$Mac$choose(const mac_driver_t* const* built) {
  RadioC$chosen = true;
  const char* name = std::getenv(RadioC$MAC_VARIABLE);
  const mac_driver_t* mac = built[0];
  // A variable that is set must match a built name exactly, case included; the first entry serves
  // only when it is unset.
  if (name != nullptr) {
    mac = nullptr;
    std::string names;
    for (const mac_driver_t* const* m = built; *m != nullptr; m++) {
      if (std::strcmp((*m)->name, name) == 0) mac = *m;
      // A null next entry marks the last name, so three MACs are listed as "a, b and c".
      names += std::string(names.empty() ? "" : m[1] == nullptr ? " and " : ", ") + (*m)->name;
    }
    if (mac == nullptr) {
      std::fprintf(stderr, "SIM: %s=%s: this program is built with the MAC%s %s only.\n", RadioC$MAC_VARIABLE, name,
                   built[1] != nullptr ? "s" : "", names.c_str());
      zir_exit(-1);
    }
  }
  RadioC$mac = mac;
  RadioFrameM$carrySource = mac->frames_carry_source;
  results_note("mac", "%s", mac->name);
  static char owner[64];
  std::snprintf(owner, sizeof owner, "the MAC %s", mac->name);
  params_declare(RadioC$MAC_PREFIX, owner, mac->params);
}

result_t RadioC$StdControl$init() { return RadioC$mac->init(); }
result_t RadioC$StdControl$start() { return RadioC$mac->start(); }
// A frame on the air when the node stops is dropped by the channel, which sees the node off.
result_t RadioC$StdControl$stop() { return RadioC$mac->stop(); }

void RadioC$Figures$declare() {
  static const mac_driver_t* const csma_only[] = {&RadioCsmaM$mac, nullptr};
  // The fallback chooses from a list of one, so PLEXA_MAC is still read and any name but csma ends
  // the run.
  if (!RadioC$chosen) RadioC$Mac$choose(csma_only);
  radio_channel_declare_figures();
  RadioFrameM$Figures$declare();
  RadioC$mac->declare_figures();
}

void RadioC$initialise(int __kolt_mote) {
  RadioLineM$state[__kolt_mote] = {};
  RadioFrameM$state[__kolt_mote] = {};
  RadioC$mac->initialise(__kolt_mote);
}
