// Output capture on top of GoogleTest's descriptor redirection, flushing stdio first
// because the simulator's standard output is block-buffered.
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cstdio>

void capture_begin() {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
}

std::string capture_end() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}
