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
  // One array a radio packet: time (likewise), sender, address, type, the data bytes,
  // whether receptions are known, the nodes that received it, the neighbours that missed it
  // and why (0 nothing of it read, 1 a checksum failure, 2 an early end), and how long its
  // frame was on the air before that time.
  json radio = json::array();
  prev = b.packets.empty() ? 0 : b.packets.front().time;
  j["r0"] = prev;
  for (const auto& p : b.packets) {
    json data = json::array();
    for (int i = 0; i < p.message.length && i < DATA_LENGTH; i++) data.push_back(static_cast<uint8_t>(p.message.data[i]));
    json missed = json::array(), why = json::array();
    for (const auto& [node, reason] : p.missed) {
      missed.push_back(node);
      why.push_back(static_cast<int>(reason));
    }
    radio.push_back(json::array({p.time - prev, p.from, p.message.addr, p.message.type, std::move(data), p.known ? 1 : 0,
                                 p.received, std::move(missed), std::move(why), plexa::frameTicks(p.message.length)}));
    prev = p.time;
  }
  j["radio"] = std::move(radio);
  j["radioDropped"] = b.packets_dropped;
  // Where the page stands in the history its slider spans: the events shown, and the
  // history's first and last time, its first event and its end, and whether it let older ones go.
  j["shown"] = b.shown;
  j["history"] = json::array({b.history.first_time, b.history.last_time, b.history.first, b.history.end,
                              b.history.dropped});
  if (b.reset) {
    j["reset"] = true;
    j["since"] = b.since;
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace web
