// The run's declared parameters and their one reading from the environment.
#include "platform/pc/params.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pc/results_run.h"
#include "platform/pc/zir.h"

// Keeps a table of parameter groups, one per prefix, and fills in their values from the process
// environment. Components hand in a group with params_declare; params_read later walks the groups
// in order, matches variables to parameters, converts their text and writes the results straight
// into the declarers' own records. Anything it cannot accept ends the process, so code that runs
// after it sees only accepted settings or defaults.
extern char** environ;

namespace {
// Holds the caller's pointers, not copies: the strings, the list and the records behind it must
// outlive params_read.
struct group_t {
  const char* prefix;
  const char* owner;
  param_t* const* params;
  void (*read)();
};
std::vector<group_t> groups;

// Must not return: params_read goes on to dereference the parameter it looked up, which is null
// after the first refusal there.
[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  zir_exit(-1);
}

// A whole number of digits alone, below 10^15: no sign, no blank, nothing after.
bool whole(const char* text, size_t length, int64_t* value) {
  // At most 15 digits, so the sum below cannot overflow int64_t.
  if (length == 0 || length > 15) return false;
  int64_t v = 0;
  for (size_t i = 0; i < length; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

// What the parameter takes, for its refusal: "a duration from 10ms to 10s".
std::string range_text(const param_t& p) {
  char low[32], high[32];
  params_format(p, p.min, low, sizeof low);
  params_format(p, p.max, high, sizeof high);
  if (p.kind == PARAM_DURATION) {
    return std::string("a duration from ") + low + " to " + high + " (a whole number with ms or s)";
  }
  return std::string("a whole number from ") + low + " to " + high + (p.unit != nullptr ? " (" : "") +
         (p.unit != nullptr ? p.unit : "") + (p.unit != nullptr ? ")" : "");
}

// The attribute's name: the variable's less PLEXA_, in lower case.
const char* attribute_name(const char* prefix, const char* name) {
  // A PLEXA_ is dropped only at the very start of the name: PLEXA_MAC_ with CHECK_INTERVAL gives
  // mac_check_interval.
  std::string text = std::string(prefix) + name;
  if (text.rfind("PLEXA_", 0) == 0) text.erase(0, 6);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return strdup(text.c_str());  // kept for the run's attributes
}
}  // namespace

void params_declare(const char* prefix, const char* owner, param_t* const* params, void (*read)()) {
  for (group_t& g : groups) {
    if (std::strcmp(g.prefix, prefix) == 0) {
      // Replaced in place, so the group keeps its turn in params_read.
      g = group_t{prefix, owner, params, read};
      return;
    }
  }
  groups.push_back(group_t{prefix, owner, params, read});
}

int params_parse(const param_t& p, const char* text, int64_t* value) {
  const size_t length = std::strlen(text);
  int64_t v = 0;
  if (p.kind == PARAM_COUNT) {
    // "ms" is tested before "s", since "250ms" ends in both; the single-letter branch would be
    // left with "250m" and refuse it.
    if (!whole(text, length, &v)) return -1;
  } else if (length > 2 && std::strcmp(text + length - 2, "ms") == 0) {
    if (!whole(text, length - 2, &v)) return -1;
    v *= PARAM_MS;
  } else if (length > 1 && text[length - 1] == 's') {
    if (!whole(text, length - 1, &v)) return -1;
    v *= TICKS_PER_SECOND;
  } else {
    return -1;
  }
  // Compared after scaling, because a duration's range is in ticks. On failure *value is left
  // alone.
  if (v < p.min || v > p.max) return -1;
  *value = v;
  return 0;
}

void params_format(const param_t& p, int64_t value, char* text, size_t size) {
  if (p.kind == PARAM_COUNT) {
    std::snprintf(text, size, "%lld", static_cast<long long>(value));
  } else if (value % TICKS_PER_SECOND == 0 && value != 0) {
    std::snprintf(text, size, "%llds", static_cast<long long>(value / TICKS_PER_SECOND));
  } else {
    std::snprintf(text, size, "%lldms", static_cast<long long>(value / PARAM_MS));
  }
}

void params_read() {
  for (const group_t& g : groups) {
    const size_t prefix_length = std::strlen(g.prefix);
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
      const char* entry = *e;
      // One prefix must not begin another: the shorter group would also claim the longer one's
      // variables and refuse them as unknown.
      if (std::strncmp(entry, g.prefix, prefix_length) != 0) continue;
      const char* equals = std::strchr(entry, '=');
      if (equals == nullptr) continue;
      const std::string name(entry + prefix_length, equals);
      param_t* const* found = g.params;
      while (*found != nullptr && name != (*found)->name) found++;
      if (*found == nullptr) {
        std::string known;
        for (param_t* const* p = g.params; *p != nullptr; p++) {
          known += std::string(known.empty() ? "" : ", ") + g.prefix + (*p)->name;
        }
        refuse("SIM: %.*s is no parameter of %s; %s %s.\n", static_cast<int>(equals - entry), entry, g.owner,
               known.empty() ? "it has none" : "its parameters are", known.c_str());
      }
      if (params_parse(**found, equals + 1, &(*found)->value) != 0) {
        refuse("SIM: %s%s must be %s, not \"%s\".\n", g.prefix, (*found)->name, range_text(**found).c_str(),
               equals + 1);
      }
    }
    for (param_t* const* p = g.params; *p != nullptr; p++) {
      char text[32];
      params_format(**p, (*p)->value, text, sizeof text);
      results_note(attribute_name(g.prefix, (*p)->name), "%s", text);
    }
    // Called once per group with this group's values final, but before later groups have been
    // read.
    if (g.read != nullptr) g.read();
  }
}

// Values already read stay in their param_t records; defaults do not come back.
void params_reset() { groups.clear(); }
