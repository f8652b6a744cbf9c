// Checking the JSON messages of a page: every field, its type and its range.
#include "web/page_command.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace web {
namespace {

using nlohmann::json;

struct CommandShape {
  const char* name;
  PageCommandKind kind;
  const char* fields[4];  // required fields besides "cmd" and "id", null-terminated
};

constexpr CommandShape shapes[] = {
    {"on", PageCommandKind::turn_on, {"node", nullptr}},
    {"off", PageCommandKind::turn_off, {"node", nullptr}},
    {"adc", PageCommandKind::set_adc, {"node", "port", "value", nullptr}},
    {"link", PageCommandKind::set_link, {"from", "to", "prob", nullptr}},
    {"pause", PageCommandKind::pause, {nullptr}},
    {"resume", PageCommandKind::resume, {nullptr}},
    {"step", PageCommandKind::step_message, {"by", nullptr}},
};

// An integer in [0, limit); JSON numbers with a fraction, booleans and strings are not.
bool integer_below(const json& v, int64_t limit, int64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u >= static_cast<uint64_t>(limit)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0 || i >= limit) return false;
    out = i;
    return true;
  }
  return false;
}

std::string node_error(const char* field) {
  return std::string(field) + " must be an integer from 0 to " + std::to_string(ZIRNODES - 1);
}

}  // namespace

ParsedCommand parse_page_command(std::string_view text) {
  ParsedCommand r;
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    r.error = "malformed JSON";
    return r;
  }
  if (!j.is_object()) {
    r.error = "a command must be a JSON object";
    return r;
  }
  if (auto it = j.find("id"); it != j.end()) {
    int64_t id = 0;
    if (!integer_below(*it, int64_t{1} << 53, id)) {
      r.error = "id must be an integer from 0 to 2^53-1";
      return r;
    }
    r.id = id;
  }
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) {
    r.error = "cmd must be a string";
    return r;
  }
  const CommandShape* shape = nullptr;
  for (const auto& s : shapes) {
    if (*cmd == s.name) shape = &s;
  }
  if (shape == nullptr) {
    r.error = "unknown command";
    return r;
  }
  for (const auto& [key, value] : j.items()) {
    (void)value;
    bool known = key == "cmd" || key == "id";
    for (const char* const* f = shape->fields; *f != nullptr; f++) known = known || key == *f;
    if (!known) {
      r.error = "unexpected field " + json(key).dump(-1, ' ', false, json::error_handler_t::replace);
      return r;
    }
  }
  for (const char* const* f = shape->fields; *f != nullptr; f++) {
    if (!j.contains(*f)) {
      r.error = std::string("missing field ") + *f;
      return r;
    }
  }

  PageCommand c;
  c.kind = shape->kind;
  c.id = r.id;
  int64_t n = 0;
  switch (c.kind) {
    case PageCommandKind::turn_on:
    case PageCommandKind::turn_off:
    case PageCommandKind::set_adc:
      if (!integer_below(j["node"], ZIRNODES, n)) {
        r.error = node_error("node");
        return r;
      }
      c.node = static_cast<uint16_t>(n);
      if (c.kind != PageCommandKind::set_adc) break;
      if (!integer_below(j["port"], 256, n)) {
        r.error = "port must be an integer from 0 to 255";
        return r;
      }
      c.port = static_cast<uint8_t>(n);
      if (!integer_below(j["value"], 65536, n)) {
        r.error = "value must be an integer from 0 to 65535";
        return r;
      }
      c.value = static_cast<uint16_t>(n);
      break;
    case PageCommandKind::set_link: {
      if (!integer_below(j["from"], ZIRNODES, n)) {
        r.error = node_error("from");
        return r;
      }
      c.node = static_cast<uint16_t>(n);
      if (!integer_below(j["to"], ZIRNODES, n)) {
        r.error = node_error("to");
        return r;
      }
      c.receiver = static_cast<uint16_t>(n);
      const json& p = j["prob"];
      double prob = p.is_number() ? p.get<double>() : NAN;
      if (!(prob >= 0.0 && prob <= 1.0)) {  // NaN fails both
        r.error = "prob must be a number from 0 to 1";
        return r;
      }
      c.prob = prob;
      break;
    }
    case PageCommandKind::step_message: {
      const json& by = j["by"];
      if (by == "message") {
        c.kind = PageCommandKind::step_message;
      } else if (by == "second") {
        c.kind = PageCommandKind::step_second;
      } else {
        r.error = "by must be \"message\" or \"second\"";
        return r;
      }
      break;
    }
    default:
      break;
  }
  r.command = c;
  return r;
}

}  // namespace web
