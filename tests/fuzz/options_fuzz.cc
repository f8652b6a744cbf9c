// The command line reader over arbitrary argument lists (the input split at NUL bytes).
// It must come back with an outcome, and a line it accepts must describe a run that
// start-up can build: a node count within the tables and text settings inside the line.
// The count must be the number its text spells, however long: never what is left of it
// after a wrap.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pc/Quil.h"
#include "platform/pc/quil_state.h"

namespace {
bool inside(const char* p, const std::vector<std::string>& words) {
  if (p == nullptr) return true;
  for (const std::string& w : words) {
    if (p >= w.data() && p <= w.data() + w.size()) return true;
  }
  return false;
}

// The count that a text spells (blanks, a sign, the digits), held only up to 1001: past
// ZIRNODES only "too many" matters.
long long spelledCount(const std::string& w) {
  size_t i = 0;
  while (i < w.size() && (w[i] == ' ' || (w[i] >= '\t' && w[i] <= '\r'))) i++;
  bool negative = false;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) negative = w[i++] == '-';
  long long value = 0;
  for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; i++) value = std::min(1001LL, value * 10 + (w[i] - '0'));
  return negative ? -value : value;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"plexa"};
  std::string word;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) words.push_back(word);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  quil_settings_t s;
  quil_args_t outcome = quil_read_arguments(static_cast<int>(words.size()), argv.data(), &s);
  switch (outcome) {
    case QUIL_ARGS_OK:
      if (s.num_nodes_total < 1 || s.num_nodes_total > ZIRNODES) std::abort();
      if (s.num_nodes_total != spelledCount(words.back())) std::abort();
      if (s.num_nodes_start < 0 || s.num_nodes_start > s.num_nodes_total) std::abort();
      if (s.rate_limited && !(s.rate_value > 0)) std::abort();
      if (!inside(s.model_name, words) && std::strcmp(s.model_name, "lossy") != 0) std::abort();
      if (!inside(s.lossy_file, words) || !inside(s.adc_model_name, words) ||
          !inside(s.eeprom_name, words) || (s.rate_limited && !inside(s.rate_constant, words))) {
        std::abort();
      }
      break;
    case QUIL_ARGS_BAD_RATE:
      if (!inside(s.rate_constant, words)) std::abort();
      break;
    case QUIL_ARGS_TOO_MANY_NODES:
      if (s.num_nodes_total <= ZIRNODES || spelledCount(words.back()) <= ZIRNODES) std::abort();
      break;
    case QUIL_ARGS_HELP:
    case QUIL_ARGS_USAGE:
      break;
    default:
      std::abort();
  }
  return 0;
}
