// The radio counter: a repeating timer advances the node's counter, and each time the
// node broadcasts it; the LEDs show the low three bits of the last counter received.
// Per-node state, main thread only.
#pragma once

#include <cstdint>

#include "interfaces/StdControl.h"
#include "platform/pc/quil_state.h"
#include "types/node_state.h"
#include "types/zir_types.h"

inline constexpr uint8_t RadioCountM$AM_TYPE = 4;  // the handler type of its packets
inline constexpr uint8_t RadioCountM$LENGTH = 4;   // the counter's low 16 bits, then the sender
// Set to "off" (PLEXA_RADIOCOUNT_SEND=off), the nodes count and listen but never send.
inline constexpr const char* RadioCountM$SEND_SWITCH = "PLEXA_RADIOCOUNT_SEND";

struct RadioCountM$node_t {
  int32_t RadioCountM$counter;
  uint8_t RadioCountM$pending;  // 1 from an accepted send to its sendDone
  ZIR_Msg RadioCountM$msg;      // the packet being sent
};
RadioCountM$node_t& RadioCountM$node(int n);  // its part of the node record (RadioCount.cc)
inline constexpr ZIR_node_array<RadioCountM$node_t, RadioCountM$node, &RadioCountM$node_t::RadioCountM$counter>
    RadioCountM$counter{};
inline constexpr ZIR_node_array<RadioCountM$node_t, RadioCountM$node, &RadioCountM$node_t::RadioCountM$pending>
    RadioCountM$pending{};
inline constexpr ZIR_node_array<RadioCountM$node_t, RadioCountM$node, &RadioCountM$node_t::RadioCountM$msg>
    RadioCountM$msg{};

// Its figures: sent (counters handed to the radio), received (counters heard).
void RadioCountM$Figures$declare();
result_t RadioCountM$StdControl$init();
result_t RadioCountM$StdControl$start();
result_t RadioCountM$StdControl$stop();
inline constexpr std_control_t RadioCountM$StdControl = {RadioCountM$StdControl$init, RadioCountM$StdControl$start,
                                                       RadioCountM$StdControl$stop};
result_t RadioCountM$Timer$fired();
result_t RadioCountM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success);
ZIR_MsgPtr RadioCountM$ReceiveMsg$receive(ZIR_MsgPtr msg);
