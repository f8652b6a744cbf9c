// The signals of a node that assert and vcd follow: its three LEDs, its counter, whether its
// radio transmits and its radio's state, as the client library's node-state reader tells them.
// No message is parsed here.
#pragma once

#include <cstdint>
#include <optional>

#include "client/plexa/node_state.h"

namespace ctl {

enum Signal { GREEN = plexa::LED_GREEN, RED = plexa::LED_RED, YELLOW = plexa::LED_YELLOW, COUNTER = 3, TX = 4, RADIO = 5 };
inline constexpr int SIGNALS = 6;
inline constexpr const char* SIGNAL_NAMES[SIGNALS] = {"green", "red", "yellow", "counter", "tx", "radio"};
// Bits of each signal's wire: RADIO holds the radio state's number (RADIO_OFF 0 to RADIO_TRANSMIT 3).
inline constexpr int SIGNAL_BITS[SIGNALS] = {1, 1, 1, 32, 1, 2};
static_assert(GREEN == 0 && RED == 1 && YELLOW == 2);

// 0 or 1 for a LED and for TX, the value for the counter and the radio; nothing while the
// node's events have not told it.
std::optional<int64_t> signalValue(const plexa::NodeState& node, Signal signal);

}  // namespace ctl
