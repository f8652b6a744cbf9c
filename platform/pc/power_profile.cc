// The power profile: its entries, the default figures, and the reading of a profile file.
#include "platform/pc/power_profile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The default profile's figures; the README's "Energy" section says what part each assumes.
const std::array<power_entry_info_t, POWER_ENTRIES> power_entries{{
    {"supply.voltage", POWER_VOLTAGE, "V", 3.0},
    {"battery.capacity", POWER_CHARGE, "mAh", 2500},
    {"radio.off", POWER_CURRENT, "uA", 1},
    {"radio.listen", POWER_CURRENT, "mA", 6},
    {"radio.receive", POWER_CURRENT, "mA", 6},
    {"radio.transmit", POWER_CURRENT, "mA", 15},
    {"mcu.active", POWER_CURRENT, "mA", 1},
    {"mcu.idle", POWER_CURRENT, "uA", 2},
    {"mcu.per_task", POWER_DURATION, "us", 50},
    {"mcu.per_event", POWER_DURATION, "us", 10},
    {"led_red.on", POWER_CURRENT, "mA", 4},
    {"led_green.on", POWER_CURRENT, "mA", 4},
    {"led_yellow.on", POWER_CURRENT, "mA", 4},
    {"adc.converting", POWER_CURRENT, "mA", 0.5},
    {"uart.sending", POWER_CURRENT, "mA", 0.5},
}};

namespace {

// Turns a text profile into SI values and back into text, with one table of units serving both
// directions. Each line is cut at its comment, split at the equals sign, matched to an entry, then
// its number and unit are checked and scaled. The first error stops the reading, and its message
// travels through the reader record to the caller's buffer. A file is accepted only when every
// entry has been given exactly once, and the caller's profile is written only then.
struct power_unit_t {
  const char* name;
  power_dimension_t dimension;
  double scale;  // SI units per one of it
};
// "u" stands for micro, whose sign not every keyboard has; both signs are taken, the micro
// sign and the Greek mu that a manual page shows.
constexpr std::array<power_unit_t, 16> units{{
    {"V", POWER_VOLTAGE, 1},      {"mV", POWER_VOLTAGE, 1e-3},  {"Ah", POWER_CHARGE, 3600},
    {"mAh", POWER_CHARGE, 3.6},   {"A", POWER_CURRENT, 1},      {"mA", POWER_CURRENT, 1e-3},
    {"uA", POWER_CURRENT, 1e-6},  {"\u00b5A", POWER_CURRENT, 1e-6}, {"\u03bcA", POWER_CURRENT, 1e-6},
    {"nA", POWER_CURRENT, 1e-9},  {"s", POWER_DURATION, 1},     {"ms", POWER_DURATION, 1e-3},
    {"us", POWER_DURATION, 1e-6}, {"\u00b5s", POWER_DURATION, 1e-6}, {"\u03bcs", POWER_DURATION, 1e-6},
    {nullptr, POWER_VOLTAGE, 0},
}};

// Both arrays are indexed by power_dimension_t, so their order must follow that enum.
constexpr const char* what[] = {"a voltage", "a capacity", "a current", "a time"};
constexpr const char* choices[] = {"V or mV", "Ah or mAh", "A, mA, uA or nA", "s, ms or us"};

// Case matters, and null means an unknown unit. The table's last row has no name and is skipped.
const power_unit_t* unit_named(const char* name) {
  for (const power_unit_t& u : units) {
    if (u.name != nullptr && std::strcmp(u.name, name) == 0) return &u;
  }
  return nullptr;
}

// Only for units known to be in the table, such as those of power_entries: there is no check for
// null.
double scale_of(const char* unit) { return unit_named(unit)->scale; }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// `text` without its leading and trailing blanks, in place.
char* trimmed(char* text) {
  while (blank(*text)) text++;
  // Shortens the string in place and returns a pointer into it, so the result lives as long as the
  // caller's buffer.
  char* end = text + std::strlen(text);
  while (end > text && blank(end[-1])) *--end = '\0';
  return text;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The length of the decimal number at the start of `text` (a sign, digits with or without a
// point, an exponent), 0 when there is none. No hexadecimal, infinity or nan.
size_t number_length(const char* text) {
  size_t i = 0;
  if (text[i] == '+' || text[i] == '-') i++;
  size_t digits = 0;
  while (digit(text[i])) i++, digits++;
  if (text[i] == '.') {
    i++;
    while (digit(text[i])) i++, digits++;
  }
  // A sign or a point alone is no number, while "5." and ".5" both are.
  if (digits == 0) return 0;
  if (text[i] == 'e' || text[i] == 'E') {
    // The exponent counts only when a digit follows it. "2e3uA" gives length 3; "2e" gives 1 and
    // leaves the "e" to be judged as a unit.
    size_t j = i + 1;
    if (text[j] == '+' || text[j] == '-') j++;
    if (digit(text[j])) {
      while (digit(text[j])) j++;
      i = j;
    }
  }
  return i;
}

struct reader_t {
  const char* path;
  char* error;
  size_t error_size;
};

__attribute__((format(printf, 3, 4))) int fail(const reader_t& r, int line, const char* format, ...) {
  int used = line > 0 ? std::snprintf(r.error, r.error_size, "%s:%d: ", r.path, line)
                      : std::snprintf(r.error, r.error_size, "%s: ", r.path);
  // The path alone has filled the buffer; going on would make the remaining size wrap around.
  if (used < 0 || static_cast<size_t>(used) >= r.error_size) return -1;
  va_list args;
  va_start(args, format);
  std::vsnprintf(r.error + used, r.error_size - static_cast<size_t>(used), format, args);
  va_end(args);
  return -1;
}

// One line of the file, its comment cut off: 0, or -1 with the error.
int read_line(const reader_t& r, int line, char* text, power_profile_t* profile, int* given_on) {
  if (char* hash = std::strchr(text, '#')) *hash = '\0';
  text = trimmed(text);
  // Blank lines and lines holding only a comment are accepted and set nothing.
  if (*text == '\0') return 0;
  char* equals = std::strchr(text, '=');
  if (equals == nullptr) return fail(r, line, "expected part.state = number unit, not \"%s\"", text);
  *equals = '\0';
  const char* key = trimmed(text);
  char* value = trimmed(equals + 1);
  int entry = 0;
  while (entry < POWER_ENTRIES && std::strcmp(power_entries[entry].name, key) != 0) entry++;
  if (entry == POWER_ENTRIES) return fail(r, line, "no entry of a profile is called \"%s\"", key);
  const power_entry_info_t& e = power_entries[entry];
  // given_on holds the line that set each entry. Lines count from 1, so 0 can mean not given yet.
  if (given_on[entry] != 0) return fail(r, line, "%s is given twice (first on line %d)", key, given_on[entry]);

  const size_t length = number_length(value);
  if (length == 0) return fail(r, line, "%s: \"%s\" is not a number", key, value);
  // The number is copied out so that strtod sees exactly what number_length accepted. From "0x10"
  // it gets "0", and "x10" is then refused as a unit, where strtod on the whole text would read
  // hexadecimal.
  char number_text[64];
  if (length >= sizeof number_text) return fail(r, line, "%s: %.*s is out of range", key, static_cast<int>(length), value);
  std::memcpy(number_text, value, length);
  number_text[length] = '\0';
  // Blanks between number and unit are optional: "6mA" and "6 mA" read alike.
  const char* unit = trimmed(value + length);
  // strtod sets errno on a range error but does not clear it on success, so an older value has to
  // go first.
  errno = 0;
  const double number = std::strtod(number_text, nullptr);
  if (errno == ERANGE || !std::isfinite(number)) return fail(r, line, "%s: %s is out of range", key, number_text);
  const power_unit_t* u = unit_named(unit);
  // A known unit of the wrong kind is refused too, such as mAh for a current.
  if (u == nullptr || u->dimension != e.dimension) {
    if (*unit == '\0') return fail(r, line, "%s = %s: give %s in %s", key, number_text, what[e.dimension], choices[e.dimension]);
    return fail(r, line, "%s: \"%s\" is not a unit of %s (%s)", key, unit, what[e.dimension], choices[e.dimension]);
  }
  // Voltage and capacity must be above zero; currents and times may be zero but not negative.
  const bool positive = e.dimension == POWER_VOLTAGE || e.dimension == POWER_CHARGE;
  if (positive && !(number > 0)) return fail(r, line, "%s must be above 0, not %s %s", key, number_text, unit);
  if (number < 0) return fail(r, line, "%s cannot be negative (%s %s)", key, number_text, unit);
  // Stored in SI units: 2500 mAh times 3.6 becomes 9000 coulombs, 6 mA becomes 0.006 A.
  profile->value[entry] = number * u->scale;
  given_on[entry] = line;
  return 0;
}

}  // namespace

power_profile_t power_default_profile() {
  power_profile_t p;
  // The fallback is in the entry's display unit, so it is scaled just as a value from a file is:
  // 50 us becomes 0.00005 s.
  for (int i = 0; i < POWER_ENTRIES; i++) p.value[i] = power_entries[i].fallback * scale_of(power_entries[i].unit);
  return p;
}

int power_read_profile(const char* path, power_profile_t* profile, char* error, size_t error_size) {
  const reader_t r{path, error, error_size};
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    std::snprintf(error, error_size, "cannot read %s: %s", path, std::strerror(errno));
    return -1;
  }
  // Filled aside, so a failed read leaves the caller's profile untouched.
  power_profile_t read{};
  int given_on[POWER_ENTRIES] = {};
  char* text = nullptr;
  size_t capacity = 0;
  int rc = 0;
  // getline reuses and may move the one buffer, which is freed once after the loop, whether
  // reading succeeded or not.
  for (int line = 1; rc == 0 && getline(&text, &capacity, f) >= 0; line++) {
    text[std::strcspn(text, "\n")] = '\0';
    rc = read_line(r, line, text, &read, given_on);
  }
  // getline returns -1 at the end of the file and on a read error alike; ferror tells them apart.
  if (rc == 0 && std::ferror(f)) {
    std::snprintf(error, error_size, "cannot read %s: %s", path, std::strerror(errno));
    rc = -1;
  }
  std::free(text);
  std::fclose(f);
  if (rc != 0) return rc;

  // Every entry: a profile left to fall back on defaults would hide a misspelt one.
  char missing[512] = "";
  size_t used = 0;
  for (int i = 0; i < POWER_ENTRIES; i++) {
    if (given_on[i] != 0) continue;
    const int n = std::snprintf(missing + used, sizeof missing - used, "%s%s", used == 0 ? "" : ", ",
                                power_entries[i].name);
    // snprintf returns the length it wanted, not what fitted. The cap keeps the remaining size at
    // 1 or more, so a long list is cut short instead of overrunning.
    if (n > 0) used = std::min(used + static_cast<size_t>(n), sizeof missing - 1);
  }
  if (used > 0) return fail(r, 0, "missing %s (a profile gives every entry)", missing);
  *profile = read;
  return 0;
}

void power_profile_text(const power_profile_t& profile, char* text, size_t size) {
  size_t used = 0;
  if (size > 0) text[0] = '\0';
  // Once an entry has been cut off, used reaches or passes size and the loop ends; the text stays
  // terminated. With size 0 nothing is written.
  for (int i = 0; i < POWER_ENTRIES && used + 1 < size; i++) {
    const power_entry_info_t& e = power_entries[i];
    // Dividing by the unit's scale undoes the conversion: 0.006 A is shown as 6 mA.
    const int n = std::snprintf(text + used, size - used, "%s%s = %.6g %s", i == 0 ? "" : "; ", e.name,
                                profile.value[i] / scale_of(e.unit), e.unit);
    if (n < 0) return;
    used += static_cast<size_t>(n);
  }
}
