// The state message in JSON: flat arrays of numbers, times as differences, so a batch of
// thousands of lines stays small and quick to read.
#include "web/page_state.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "client/plexa/wire.h"

namespace web {

using nlohmann::json;

static_assert(static_cast<int>(plexa::Power::unknown) == 0 && static_cast<int>(plexa::Power::on) == 1 &&
                  static_cast<int>(plexa::Power::off) == 2,
              "the page reads power as these numbers");

std::string encode_page_state(const Batch& b, const std::vector<std::pair<uint16_t, NodeView>>& nodes, bool full,
                              Rates rates) {
  json j = {{"type", "state"},
            {"run", b.run},
            {"status", status_name(b.status)},
            {"nodes", b.node_count},
            {"time", b.time},
            {"ticks", TICKS_PER_SECOND},
            {"messages", b.messages},
            {"rate", rates.rate},
            {"mps", std::lround(rates.mps)},
            {"speed", b.speed},
            {"full", full}};
  // Four values a node: its number, LEDs, counter (null until one is known) and power
  // (0 nothing seen yet, 1 on, 2 off).
  json changed = json::array();
  for (const auto& [id, n] : nodes) {
    changed.push_back(id);
    changed.push_back(n.leds);
    changed.push_back(n.counter ? json(*n.counter) : json(nullptr));
    changed.push_back(static_cast<int>(n.power));
  }
  j["changed"] = std::move(changed);
  // Four values a line: time as the difference from the line before, node, text, and the
  // LED it lit.
  json lines = json::array();
  int64_t prev = b.log.empty() ? 0 : b.log.front().time;
  j["t0"] = prev;
  for (const auto& l : b.log) {
    lines.push_back(l.time - prev);
    lines.push_back(l.node);
    lines.push_back(l.text);
    lines.push_back(l.lit);
    prev = l.time;
  }
  j["log"] = std::move(lines);
  // Three numbers a change of what a node shows: time (likewise), node, LEDs.
  json leds = json::array();
  prev = b.leds.empty() ? 0 : b.leds.front().time;
  j["l0"] = prev;
  for (const auto& c : b.leds) {
    leds.push_back(c.time - prev);
    leds.push_back(c.node);
    leds.push_back(c.leds);
    prev = c.time;
  }
  j["leds"] = std::move(leds);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace web
