// What a node's debug messages say about its LEDs and its counter.
#include "tools/ctl_leds.h"

#include <charconv>
#include <cstring>

namespace ctl {

int changesOf(const std::string& text, Change out[4]) {
  static const struct {
    const char* text;
    Signal signal;
    int value;
  } leds[] = {
      {"LEDS: Green on.\n", GREEN, 1},   {"LEDS: Green off.\n", GREEN, 0},   {"LEDS: Red on.\n", RED, 1},
      {"LEDS: Red off.\n", RED, 0},      {"LEDS: Yellow on.\n", YELLOW, 1}, {"LEDS: Yellow off.\n", YELLOW, 0},
  };
  static const char fired[] = "timer fired, counter: ";
  if (text.compare(0, sizeof fired - 1, fired) == 0) {
    int64_t v = 0;
    const char* begin = text.data() + sizeof fired - 1;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(begin, end, v);
    if (ec != std::errc() || p == begin || std::strcmp(p, "\n") != 0) return 0;
    out[0] = {COUNTER, v};
    return 1;
  }
  if (text.compare(0, 6, "LEDS: ") != 0) return 0;
  if (text == "LEDS: initialized.\n") {
    out[0] = {GREEN, 0};
    out[1] = {RED, 0};
    out[2] = {YELLOW, 0};
    out[3] = {COUNTER, 0};
    return 4;
  }
  for (const auto& l : leds) {
    if (text == l.text) {
      out[0] = {l.signal, l.value};
      return 1;
    }
  }
  return 0;
}

}  // namespace ctl
