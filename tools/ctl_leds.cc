// The four signals of a node, from the library's node state.
#include "tools/ctl_leds.h"

namespace ctl {

std::optional<int64_t> signalValue(const plexa::NodeState& node, Signal signal) {
  if (signal == COUNTER) {
    if (!node.counter) return std::nullopt;
    return *node.counter;
  }
  if (signal == RADIO) {
    if (!node.radio) return std::nullopt;
    return *node.radio;
  }
  if (signal == TX) {
    if (!node.transmitting) return std::nullopt;
    return *node.transmitting ? 1 : 0;
  }
  int v = node.led(static_cast<plexa::Led>(signal));
  if (v < 0) return std::nullopt;
  return v;
}

}  // namespace ctl
