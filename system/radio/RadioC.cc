// The radio stack's entry points from the channel, its control and its per-node reset.
#include "system/radio/RadioC.h"

#include "platform/pc/radio_channel.h"

void SIG_RADIO_BIT_interrupt(char bit) { RadioLineM$Radio$bit(bit); }
void SIG_RADIO_QUIET_interrupt() { RadioLineM$Radio$quiet(); }
void SIG_RADIO_SENT_interrupt() { RadioLineM$Radio$sent(); }
void SIG_RADIO_TIMER_interrupt() { RadioMacM$Timer$fired(); }

result_t RadioC$StdControl$init() { return SUCCESS; }
result_t RadioC$StdControl$start() { return SUCCESS; }
// A frame on the air when the node stops is dropped by the channel, which sees the node off.
result_t RadioC$StdControl$stop() { return SUCCESS; }

void RadioC$Figures$declare() {
  radio_channel_declare_figures();
  RadioFrameM$Figures$declare();
  RadioMacM$Figures$declare();
}

void RadioC$initialise(int __kolt_mote) {
  RadioLineM$state[__kolt_mote] = {};
  RadioFrameM$state[__kolt_mote] = {};
  RadioMacM$state[__kolt_mote] = {};
}
