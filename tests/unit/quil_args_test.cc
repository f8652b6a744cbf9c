#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pc/Quil.h"
#include "platform/pc/external_comm.h"

namespace {
// The settings point into the argument strings, so every line read is kept to the end.
std::vector<std::vector<std::string>> lines;

quil_args_t read_args(std::vector<std::string> words, quil_settings_t* s) {
  std::vector<std::string>& kept = lines.emplace_back(std::move(words));
  std::vector<char*> argv;
  for (std::string& w : kept) argv.push_back(w.data());
  argv.push_back(nullptr);
  return quil_read_arguments(static_cast<int>(kept.size()), argv.data(), s);
}
}  // namespace

// Every outcome is returned, never acted on: nothing is printed and the process goes on.
TEST(QuilArgs, OutcomeOfEachKindOfLine) {
  const struct {
    std::vector<std::string> argv;
    quil_args_t outcome;
  } cases[] = {
      {{"plexa"}, QUIL_ARGS_USAGE},
      {{"plexa", "5"}, QUIL_ARGS_OK},
      {{"plexa", "-h", "5"}, QUIL_ARGS_HELP},
      {{"plexa", "--help", "-x", "5"}, QUIL_ARGS_HELP},  // the first test that matches decides
      {{"plexa", "-x", "-h", "5"}, QUIL_ARGS_USAGE},     // nothing after an unknown option counts
      {{"plexa", "-gui", "-h"}, QUIL_ARGS_USAGE},        // the last argument is the node count
      {{"plexa", "5", "10"}, QUIL_ARGS_USAGE},
      {{"plexa", "-e=f", "5"}, QUIL_ARGS_USAGE},
      {{"plexa", "-ef", "5"}, QUIL_ARGS_USAGE},
      {{"plexa", "0"}, QUIL_ARGS_USAGE},
      {{"plexa", "-3"}, QUIL_ARGS_USAGE},
      {{"plexa", "many"}, QUIL_ARGS_USAGE},
      {{"plexa", "1000"}, QUIL_ARGS_OK},
      {{"plexa", "1001"}, QUIL_ARGS_TOO_MANY_NODES},
      {{"plexa", "4294967297"}, QUIL_ARGS_TOO_MANY_NODES},  // saturates instead of wrapping to 1
      {{"plexa", "-4294967295"}, QUIL_ARGS_USAGE},          // not 1 either
      {{"plexa", "-l=nan", "5"}, QUIL_ARGS_BAD_RATE},
      {{"plexa", "-l=inf", "5"}, QUIL_ARGS_OK},
      {{"plexa", "-l=0", "5"}, QUIL_ARGS_BAD_RATE},
      {{"plexa", "-l=-2", "5"}, QUIL_ARGS_BAD_RATE},
      {{"plexa", "-l=fast", "-h", "5"}, QUIL_ARGS_BAD_RATE},  // reported at the argument itself
      {{"plexa", "-l=0.5", "5"}, QUIL_ARGS_OK},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& w : c.argv) line += w + " ";
    SCOPED_TRACE(line);
    quil_settings_t s;
    EXPECT_EQ(read_args(c.argv, &s), c.outcome);
  }
  EXPECT_EQ(GUI_enabled, 0);  // -gui on a line that fails leaves the flag alone
}

TEST(QuilArgs, SettingsFromOptions) {
  quil_settings_t s;
  ASSERT_EQ(read_args({"plexa", "-gui", "-a=random", "-b=0", "-ef=/tmp/e", "-l=2.5", "-rf=links.nss",
                       "-r=simple", "-s=2000", "-t=-1", "10"},
                      &s),
            QUIL_ARGS_OK);
  EXPECT_EQ(s.gui, 1);
  EXPECT_STREQ(s.adc_model_name, "random");
  EXPECT_EQ(s.start_interval, 0);
  EXPECT_STREQ(s.eeprom_name, "/tmp/e");
  EXPECT_EQ(s.rate_limited, 1);
  EXPECT_STREQ(s.rate_constant, "2.5");
  EXPECT_DOUBLE_EQ(s.rate_value, 2.5);
  EXPECT_STREQ(s.model_name, "simple");  // a later option overwrites
  EXPECT_STREQ(s.lossy_file, "links.nss");
  EXPECT_EQ(s.num_nodes_start, 10);                  // more than the total: all of them
  EXPECT_EQ(s.max_run_time, uint64_t(-4000000LL));  // never reached
  EXPECT_EQ(s.num_nodes_total, 10);

  ASSERT_EQ(read_args({"plexa", "-l=x", "5"}, &s), QUIL_ARGS_BAD_RATE);
  EXPECT_STREQ(s.rate_constant, "x");
  ASSERT_EQ(read_args({"plexa", "-s=-5", "4"}, &s), QUIL_ARGS_OK);
  EXPECT_EQ(s.num_nodes_start, 4);
  EXPECT_EQ(s.gui, 0);  // nothing is left from an earlier line
  EXPECT_EQ(s.model_name, nullptr);
  ASSERT_EQ(read_args({"plexa", "4001"}, &s), QUIL_ARGS_TOO_MANY_NODES);
  EXPECT_EQ(s.num_nodes_total, 4001);

  // Values past the int range are the nearest limit, not what is left after a wrap.
  ASSERT_EQ(read_args({"plexa", "-t=4294967297", "-b=-4294967297", "-s=4294967296", "7"}, &s), QUIL_ARGS_OK);
  EXPECT_EQ(s.max_run_time, uint64_t{INT_MAX} * 4000000);
  EXPECT_EQ(s.start_interval, INT_MIN);
  EXPECT_EQ(s.num_nodes_start, 7);
  ASSERT_EQ(read_args({"plexa", "99999999999999999999999"}, &s), QUIL_ARGS_TOO_MANY_NODES);
  EXPECT_EQ(s.num_nodes_total, INT_MAX);
}

// quil_atoi is atoi wherever atoi's result is in range, and the nearest limit elsewhere.
TEST(QuilArgs, DecimalValuesAreReadAsAtoiReadsThemButSaturate) {
  const struct {
    const char* text;
    int value;
    bool in_range;  // atoi itself gives the same value
  } cases[] = {
      {"42", 42, true},
      {" \t\n\v\f\r17", 17, true},
      {"+8", 8, true},
      {"-8", -8, true},
      {"12abc", 12, true},
      {"1e3", 1, true},
      {"0x10", 0, true},
      {"", 0, true},
      {"abc", 0, true},
      {"-", 0, true},
      {"+-3", 0, true},
      {"- 3", 0, true},
      {"00000000000000000000000000042", 42, true},
      {"2147483647", INT_MAX, true},
      {"-2147483648", INT_MIN, true},
      {"2147483648", INT_MAX, false},
      {"-2147483649", INT_MIN, false},
      {"4294967297", INT_MAX, false},
      {"-4294967295", INT_MIN, false},
      {"9223372036854775808", INT_MAX, false},
      {"99999999999999999999999x", INT_MAX, false},
      {"  -99999999999999999999999", INT_MIN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quil_atoi(c.text), c.value);
    if (c.in_range) {
      EXPECT_EQ(quil_atoi(c.text), std::atoi(c.text));
    }
  }
}
