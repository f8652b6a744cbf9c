// Run parameters: what each kind takes and how it is written, and the refusals of a run's
// reading of the environment, each one line and exit status 255.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/pc/params.h"

namespace {
param_t duration = {"WAIT", PARAM_DURATION, 100 * PARAM_MS, 10 * PARAM_MS, 10 * TICKS_PER_SECOND, nullptr};
param_t count = {"TRIES", PARAM_COUNT, 5, 1, 255, "tries"};
param_t* const group[] = {&duration, &count, nullptr};
}  // namespace

TEST(Params, WhatEachKindTakes) {
  const struct { const param_t* p; const char* text; int64_t value; } cases[] = {
      {&duration, "100ms", 100 * PARAM_MS}, {&duration, "10ms", 10 * PARAM_MS}, {&duration, "2s", 2 * TICKS_PER_SECOND},
      {&duration, "10s", 10 * TICKS_PER_SECOND}, {&duration, "10000ms", 10 * TICKS_PER_SECOND},
      {&duration, "0100ms", 100 * PARAM_MS}, {&duration, "9ms", -1}, {&duration, "11s", -1}, {&duration, "100", -1},
      {&duration, "1.5s", -1}, {&duration, "-5ms", -1}, {&duration, "+5ms", -1}, {&duration, " 50ms", -1},
      {&duration, "50 ms", -1}, {&duration, "50MS", -1}, {&duration, "50us", -1}, {&duration, "ms", -1},
      {&duration, "s", -1}, {&duration, "", -1}, {&duration, "99999999999999999999s", -1},
      {&count, "1", 1}, {&count, "255", 255}, {&count, "0", -1}, {&count, "256", -1}, {&count, "5s", -1},
      {&count, "0x10", -1}, {&count, "", -1}, {&count, "3 ", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t value = -7;
    const int rc = params_parse(*c.p, c.text, &value);
    EXPECT_EQ(rc, c.value < 0 ? -1 : 0);
    EXPECT_EQ(value, c.value < 0 ? -7 : c.value);
  }
  char text[32];
  const struct { const param_t* p; int64_t value; const char* text; } written[] = {
      {&duration, 100 * PARAM_MS, "100ms"}, {&duration, 2 * TICKS_PER_SECOND, "2s"},
      {&duration, 2500 * PARAM_MS, "2500ms"}, {&count, 64, "64"}};
  for (const auto& w : written) {
    params_format(*w.p, w.value, text, sizeof text);
    EXPECT_STREQ(text, w.text);
  }
}

// Each refusal names the variable and what it takes; a variable of another prefix is none of
// the group's business, and a group's values are those of the environment once read.
TEST(Params, ReadingTheEnvironment) {
  const struct { const char* name; const char* value; const char* line; } refused[] = {
      {"PLEXA_TEST_WAIT", "1.5s",
       "SIM: PLEXA_TEST_WAIT must be a duration from 10ms to 10s \\(a whole number with ms or s\\), not \"1.5s\".\n"},
      {"PLEXA_TEST_TRIES", "300", "SIM: PLEXA_TEST_TRIES must be a whole number from 1 to 255 \\(tries\\), not \"300\".\n"},
      {"PLEXA_TEST_TRIE", "3",
       "SIM: PLEXA_TEST_TRIE is no parameter of the test; its parameters are PLEXA_TEST_WAIT, PLEXA_TEST_TRIES.\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    params_reset();
    params_declare("PLEXA_TEST_", "the test", group);
    setenv(r.name, r.value, 1);
    EXPECT_EXIT(params_read(), testing::ExitedWithCode(255), std::string("^") + r.line + "$");
    unsetenv(r.name);
  }
  params_reset();
  params_declare("PLEXA_TEST_", "the test", group);
  setenv("PLEXA_TEST_WAIT", "250ms", 1);
  setenv("PLEXA_TESTS_OTHER", "whatever", 1);  // another prefix
  params_read();
  EXPECT_EQ(duration.value, 250 * PARAM_MS);
  EXPECT_EQ(count.value, 5);
  unsetenv("PLEXA_TEST_WAIT");
  unsetenv("PLEXA_TESTS_OTHER");
  params_reset();
}
