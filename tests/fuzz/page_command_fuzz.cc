// The bridge's check of a page's message: any bytes give either a command whose every
// field is in range, or an error to send back, never both and never a crash. The same JSON
// written out again gets the same answer (the check reads values, not their spelling), and
// a command taken, written out as a page would send it, reads back as the same command.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "web/page_command.h"

namespace {

using nlohmann::json;
using web::PageCommandKind;

json as_page_would_send(const web::PageCommand& c) {
  json j;
  switch (c.kind) {
    case PageCommandKind::turn_on:
      j = {{"cmd", "on"}, {"node", c.node}};
      break;
    case PageCommandKind::turn_off:
      j = {{"cmd", "off"}, {"node", c.node}};
      break;
    case PageCommandKind::set_adc:
      j = {{"cmd", "adc"}, {"node", c.node}, {"port", c.port}, {"value", c.value}};
      break;
    case PageCommandKind::set_link:
      j = {{"cmd", "link"}, {"from", c.node}, {"to", c.receiver}, {"prob", c.prob}};
      break;
    case PageCommandKind::pause:
      j = {{"cmd", "pause"}};
      break;
    case PageCommandKind::resume:
      j = {{"cmd", "resume"}};
      break;
    case PageCommandKind::step_message:
      j = {{"cmd", "step"}, {"by", "message"}};
      break;
    case PageCommandKind::step_second:
      j = {{"cmd", "step"}, {"by", "second"}};
      break;
    case PageCommandKind::speed:
      j = {{"cmd", "speed"}, {"x", c.speed == 0 ? json("max") : json(c.speed)}};
      break;
    default:
      return nullptr;  // a kind this target does not know how to write: only the other checks
  }
  if (c.id) j["id"] = *c.id;
  return j;
}

bool same(const web::PageCommand& a, const web::PageCommand& b) {
  return a.kind == b.kind && a.id == b.id && a.node == b.node && a.receiver == b.receiver && a.port == b.port &&
         a.value == b.value && a.prob == b.prob && a.speed == b.speed;
}

bool same(const web::ParsedCommand& a, const web::ParsedCommand& b) {
  if (a.command.has_value() != b.command.has_value() || a.error != b.error || a.id != b.id) return false;
  return !a.command || same(*a.command, *b.command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  web::ParsedCommand r = web::parse_page_command(text);
  json parsed = json::parse(text.begin(), text.end(), nullptr, false);
  if (!parsed.is_discarded()) {
    std::string rewritten = parsed.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!same(web::parse_page_command(rewritten), r)) std::abort();
  }
  if (!r.command) {
    if (r.error.empty()) std::abort();  // a refusal always says why
    if (r.id && (*r.id < 0 || *r.id >= (int64_t{1} << 53))) std::abort();
    return 0;
  }
  if (!r.error.empty()) std::abort();
  const web::PageCommand& c = *r.command;
  if (c.id != r.id) std::abort();
  if (c.id && (*c.id < 0 || *c.id >= (int64_t{1} << 53))) std::abort();
  if (c.node >= ZIRNODES || c.receiver >= ZIRNODES) std::abort();
  if (!(c.prob >= 0.0 && c.prob <= 1.0)) std::abort();
  if (c.speed != 0 && !(c.speed >= web::MIN_SPEED && c.speed <= web::MAX_SPEED)) std::abort();
  json sent = as_page_would_send(c);
  if (sent.is_null()) return 0;
  web::ParsedCommand back = web::parse_page_command(sent.dump());
  if (!back.command || !same(*back.command, c)) std::abort();
  return 0;
}
