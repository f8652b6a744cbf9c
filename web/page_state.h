// The "state" message the pages get about 30 times a second: the run's figures, the
// nodes that changed (or all of them), the new log lines and the new LED changes.
// Pure; called on the network thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "web/run_state.h"

namespace web {

struct Rates {
  double rate = 0;  // simulated seconds per wall second
  double mps = 0;   // messages per wall second
};

// `full`: `nodes` is every node, and the page drops what it knew of the others.
std::string encode_page_state(const Batch& b, const std::vector<std::pair<uint16_t, NodeView>>& nodes, bool full,
                              Rates rates);

}  // namespace web
