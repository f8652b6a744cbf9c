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

// Changes of nodes as three numbers each: the time as the difference from the change before
// (the first's from j[base]), the node, and what `value` says it changed to.
template <typename Change, typename Value>
static void put_changes(json& j, const char* base, const char* key, const std::vector<Change>& changes, Value value) {
  json out = json::array();
  int64_t prev = changes.empty() ? 0 : changes.front().time;
  j[base] = prev;
  for (const Change& c : changes) {
    out.push_back(c.time - prev);
    out.push_back(c.node);
    out.push_back(value(c));
    prev = c.time;
  }
  j[key] = std::move(out);
}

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
  // Of the same nodes, what the typed records tell: two values a node whose radio state is
  // known (its number, the state: 0 off, 1 listening, 2 receiving, 3 transmitting), and a
  // node and its attributes, each [name, kind (0 number, 1 text, 2 node), value] where a
  // node's value is its number or null for none ("parent" is the routing tree's relation).
  json radio_states = json::array(), attributes = json::array();
  for (const auto& [id, n] : nodes) {
    if (n.radio) {
      radio_states.push_back(id);
      radio_states.push_back(*n.radio);
    }
    if (n.attributes.empty()) continue;
    json list = json::array();
    for (const plexa::AttributeValue& a : n.attributes) {
      json value = a.kind == ATTRIBUTE_TEXT ? json(a.text)
                   : a.kind == ATTRIBUTE_NODE ? (a.node == ATTRIBUTE_NO_NODE ? json(nullptr) : json(a.node))
                   : std::isfinite(a.number) ? json(a.number) : json(nullptr);
      list.push_back(json::array({a.name, a.kind, std::move(value)}));
    }
    attributes.push_back(id);
    attributes.push_back(std::move(list));
  }
  j["radioStates"] = std::move(radio_states);
  j["attributes"] = std::move(attributes);
  // Every figure when one changed (and in the whole picture): [module, name, kind (0 count,
  // 1 time in seconds, 2 a mean, 3 a series' latest), time, values by node, null for none].
  if (b.figures) {
    json figures = json::array();
    for (const plexa::FigureState& f : *b.figures) {
      json values = json::array();
      for (double v : f.values) values.push_back(std::isfinite(v) ? json(v) : json(nullptr));
      figures.push_back(json::array({f.module, f.name, f.kind, f.time, std::move(values)}));
    }
    j["figures"] = std::move(figures);
  }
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
  // Three numbers a change of what a node shows: time (likewise), node, LEDs; and of a
  // node's radio state: time, node, state.
  put_changes(j, "l0", "leds", b.leds, [](const LedChange& c) { return c.leds; });
  put_changes(j, "s0", "radioChanges", b.radio_changes, [](const RadioChange& c) { return c.state; });
  // One array a radio packet: time (likewise), sender, address, type, the data bytes,
  // whether receptions are known, the nodes that received it, the nodes it reached that missed
  // it and why (0 nothing of it read, 1 a checksum failure, 2 an early end, 3 the radio off),
  // and how long its frame was on the air before that time.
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
                                 p.received, std::move(missed), std::move(why),
                                 p.air > 0 ? p.air : plexa::frameTicks(p.message.length)}));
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
