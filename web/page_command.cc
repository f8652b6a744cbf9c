// Checking the JSON messages of a page: every field, its type and its range. Each command
// is a row of the table below, each of its fields a row with its limits and where its
// value goes, so a field is checked the same way in every command that has it.
#include "web/page_command.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace web {
namespace {

using nlohmann::json;

// An integer in [0, limit); JSON numbers with a fraction, booleans and strings are not.
bool integer_below(const json& v, int64_t limit, int64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Compared as unsigned before the cast, so a number above INT64_MAX is refused instead of
    // turning negative.
    if (u >= static_cast<uint64_t>(limit)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  // The parser keeps a number as signed only when it is written with a minus sign, so of parsed
  // text this branch refuses everything but -0, which counts as 0.
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0 || i >= limit) return false;
    out = i;
    return true;
  }
  return false;
}

// One field of a command: an integer below `limit`, stored by `store`; or, for the
// others, a reader that is false when the value is outside the field's limits.
struct Field {
  const char* name;
  int64_t limit;
  void (*store)(PageCommand& c, int64_t v);
  // When set, it replaces `limit` and `store`, which the rows then leave at 0 and null; when null,
  // both of those must be filled in.
  bool (*read)(const json& v, PageCommand& c);
  const char* must;  // for the others: what the error says the value must be
  bool optional = false;
};

// The limit is exclusive, so the text names one less: 65536 gives "an integer from 0 to 65535". A
// row with a reader needs `must`, since a null one cannot become a string.
std::string must_text(const Field& f) {
  return f.read != nullptr ? f.must : "an integer from 0 to " + std::to_string(f.limit - 1);
}

bool read_field(const Field& f, const json& v, PageCommand& c) {
  if (f.read != nullptr) return f.read(v, c);
  int64_t n = 0;
  if (!integer_below(v, f.limit, n)) return false;
  // Runs only after the range check, which is what lets the store functions narrow the value
  // without losing bits.
  f.store(c, n);
  return true;
}

bool read_prob(const json& v, PageCommand& c) {
  // A value of another type becomes NaN, so the range test below refuses wrong types and wrong
  // numbers alike.
  double p = v.is_number() ? v.get<double>() : NAN;
  if (!(p >= 0.0 && p <= 1.0)) return false;  // NaN fails both
  c.prob = p;
  return true;
}

// Comparing with a string literal is simply false for a number, null or list, so no type check is
// needed first. The choice goes into the command's kind, not into a field of its own.
bool read_step(const json& v, PageCommand& c) {
  if (v == "message") {
    c.kind = PageCommandKind::step_message;
  } else if (v == "second") {
    c.kind = PageCommandKind::step_second;
  } else {
    return false;
  }
  return true;
}

// Lets read_step check the word, then turns the step kind it left into the matching back kind:
// "second" gives step_second, then back_second.
bool read_back(const json& v, PageCommand& c) {
  if (!read_step(v, c)) return false;
  c.kind = c.kind == PageCommandKind::step_message ? PageCommandKind::back_message : PageCommandKind::back_second;
  return true;
}

bool read_time(const json& v, PageCommand& c) {
  int64_t t = 0;
  if (!integer_below(v, INT64_MAX, t)) return false;
  c.time = t;
  return true;
}

bool read_from(const json& v, PageCommand& c) {
  int64_t n = 0;
  if (!integer_below(v, INT64_MAX, n)) return false;
  c.from = static_cast<uint64_t>(n);
  return true;
}

bool read_at(const json& v, PageCommand& c) {
  int64_t n = 0;
  if (!integer_below(v, INT64_MAX, n)) return false;
  c.at = static_cast<uint64_t>(n);
  return true;
}

// `out` is set only once the whole list has passed. An empty list still sets it, to an empty
// vector, which differs from a field left out; duplicates and order are kept.
bool read_nodes(const json& v, std::optional<std::vector<uint16_t>>& out) {
  if (!v.is_array() || v.size() > MAX_SEEK_NODES) return false;
  std::vector<uint16_t> nodes;
  for (const json& n : v) {
    int64_t node = 0;
    if (!integer_below(n, 65535, node)) return false;
    nodes.push_back(static_cast<uint16_t>(node));
  }
  out = std::move(nodes);
  return true;
}

bool read_log_nodes(const json& v, PageCommand& c) { return read_nodes(v, c.log_nodes); }
bool read_radio_nodes(const json& v, PageCommand& c) { return read_nodes(v, c.radio_nodes); }

bool read_speed(const json& v, PageCommand& c) {
  // Only the word gives 0: the number 0 lies below MIN_SPEED and is refused.
  if (v == "max") {
    c.speed = 0;
    return true;
  }
  double x = v.is_number() ? v.get<double>() : NAN;
  if (!(x >= MIN_SPEED && x <= MAX_SPEED)) return false;
  c.speed = x;
  return true;
}

// These casts rely on the limit in the field's row: one above 256 for a uint8_t member, or above
// 65536 for a uint16_t one, would let values wrap silently.
void store_node(PageCommand& c, int64_t v) { c.node = static_cast<uint16_t>(v); }
void store_receiver(PageCommand& c, int64_t v) { c.receiver = static_cast<uint16_t>(v); }
void store_port(PageCommand& c, int64_t v) { c.port = static_cast<uint8_t>(v); }
void store_value(PageCommand& c, int64_t v) { c.value = static_cast<uint16_t>(v); }

constexpr Field node_field{"node", ZIRNODES, store_node, nullptr, nullptr};
// A link's sender shares `node` with the other commands; follow's "from" is a separate row with
// its own reader.
constexpr Field from_field{"from", ZIRNODES, store_node, nullptr, nullptr};
constexpr Field to_field{"to", ZIRNODES, store_receiver, nullptr, nullptr};
constexpr Field port_field{"port", 256, store_port, nullptr, nullptr};
constexpr Field value_field{"value", 65536, store_value, nullptr, nullptr};
constexpr Field prob_field{"prob", 0, nullptr, read_prob, "a number from 0 to 1"};
constexpr Field by_field{"by", 0, nullptr, read_step, "\"message\" or \"second\""};
// The text repeats MIN_SPEED and MAX_SPEED by hand, as the node lists' texts do MAX_SEEK_NODES, so
// they must change together.
constexpr Field speed_field{"x", 0, nullptr, read_speed, "a number from 0.01 to 10000, or \"max\""};
constexpr Field back_field{"by", 0, nullptr, read_back, "\"message\" or \"second\""};
constexpr Field time_field{"t", 0, nullptr, read_time, "a time in ticks, an integer from 0"};
constexpr Field from_event_field{"from", 0, nullptr, read_from, "an event's number, an integer from 0", true};
constexpr Field at_field{"at", 0, nullptr, read_at, "an event's number, an integer from 0", true};
constexpr Field log_nodes_field{"nodes", 0, nullptr, read_log_nodes, "a list of at most 400 nodes from 0 to 65534",
                                true};
constexpr Field radio_nodes_field{"radio", 0, nullptr, read_radio_nodes,
                                  "a list of at most 400 nodes from 0 to 65534", true};

struct CommandShape {
  const char* name;
  PageCommandKind kind;
  // Seek fills all four places; a command with more fields needs a longer array.
  const Field* fields[4];  // besides "cmd" and "id"; unused places are null
};

// Fields are checked in the order listed, so the first bad one decides the error. For step and
// back the kind is provisional, as their reader overwrites it.
constexpr CommandShape shapes[] = {
    {"on", PageCommandKind::turn_on, {&node_field}},
    {"off", PageCommandKind::turn_off, {&node_field}},
    {"adc", PageCommandKind::set_adc, {&node_field, &port_field, &value_field}},
    {"link", PageCommandKind::set_link, {&from_field, &to_field, &prob_field}},
    {"pause", PageCommandKind::pause, {}},
    {"resume", PageCommandKind::resume, {}},
    {"step", PageCommandKind::step_message, {&by_field}},
    {"speed", PageCommandKind::speed, {&speed_field}},
    {"seek", PageCommandKind::seek, {&time_field, &at_field, &log_nodes_field, &radio_nodes_field}},
    {"back", PageCommandKind::back_message, {&back_field}},
    {"follow", PageCommandKind::follow, {&from_event_field}},
};

const CommandShape* find_shape(const json& cmd) {
  for (const auto& s : shapes) {
    if (cmd == s.name) return &s;
  }
  return nullptr;
}

bool has_field(const CommandShape& shape, const std::string& key) {
  if (key == "cmd" || key == "id") return true;
  for (const Field* f : shape.fields) {
    if (f != nullptr && key == f->name) return true;
  }
  return false;
}

// Takes the result by value, so an id already read goes out with the error while `command` stays
// empty.
ParsedCommand refused(ParsedCommand r, std::string error) {
  r.error = std::move(error);
  return r;
}

}  // namespace

ParsedCommand parse_page_command(std::string_view text) {
  ParsedCommand r;
  // With exceptions turned off, bad input comes back as a discarded value, tested next.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return refused(r, "malformed JSON");
  if (!j.is_object()) return refused(r, "a command must be a JSON object");
  // Read before the command itself, so that every later refusal can carry the id.
  if (auto it = j.find("id"); it != j.end()) {
    int64_t id = 0;
    if (!integer_below(*it, int64_t{1} << 53, id)) return refused(r, "id must be an integer from 0 to 2^53-1");
    r.id = id;
  }
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return refused(r, "cmd must be a string");
  const CommandShape* shape = find_shape(*cmd);
  if (shape == nullptr) return refused(r, "unknown command");
  // Checked before the values, so a misspelt key is named itself: "nod" in an "on" command gives
  // an unexpected field, not a missing "node".
  for (const auto& item : j.items()) {
    if (!has_field(*shape, item.key())) {
      return refused(r, "unexpected field " + json(item.key()).dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
  PageCommand c;
  // Must come before the fields are read, or it would undo the kind that read_step or read_back
  // chose.
  c.kind = shape->kind;
  c.id = r.id;
  for (const Field* f : shape->fields) {
    if (f == nullptr) continue;
    auto v = j.find(f->name);
    // Only an absent key counts as left out; an optional field given as null goes to its reader
    // and is refused.
    if (v == j.end() && f->optional) continue;
    if (v == j.end()) return refused(r, std::string("missing field ") + f->name);
    if (!read_field(*f, *v, c)) return refused(r, std::string(f->name) + " must be " + must_text(*f));
  }
  r.command = c;
  return r;
}

}  // namespace web
