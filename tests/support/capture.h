// Shared test fixtures: exact capture of what the code under test prints.
#pragma once

#include <string>

// Runs fn with standard output (descriptor 1, so printf output too) redirected, and
// returns every byte it printed.
template <typename Fn>
std::string capture_stdout(Fn&& fn);

void capture_begin();
std::string capture_end();

template <typename Fn>
std::string capture_stdout(Fn&& fn) {
  capture_begin();
  fn();
  return capture_end();
}
