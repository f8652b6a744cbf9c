// plexa-ctl's parsers and writers, without a simulator.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/ctl_common.h"
#include "tools/ctl_play.h"

namespace {

using Words = std::vector<std::string>;

TEST(CtlWords, QuotesEscapesAndComments) {
  const struct {
    const char* line;
    Words words;
  } cases[] = {
      {"  at 12.5   off 3  ", {"at", "12.5", "off", "3"}},
      {"at 1 on 2 # comment", {"at", "1", "on", "2"}},
      {"# only a comment", {}},
      {"by 5 line * \"LEDS: Red on.\"", {"by", "5", "line", "*", "LEDS: Red on."}},
      {R"(never line 0 "say \"hi\"\\ \n#")", {"never", "line", "0", "say \"hi\"\\ \n#"}},
      {"a\tb\r", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ctl::splitWords(c.line), c.words);
  }
  for (const char* bad : {"line \"open", "line \"x\\q\"", "line \"x\"y", "line \"x\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ctl::splitWords(bad), ctl::UsageError);
  }
}

TEST(CtlNodes, ListsAndRanges) {
  auto nodes = ctl::parseNodeList("0,2,5-7,999");
  std::vector<int> on;
  for (size_t i = 0; i < nodes.size(); i++) {
    if (nodes[i]) on.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(on, (std::vector<int>{0, 2, 5, 6, 7, 999}));
  for (const char* bad : {"", "1,,2", "1000", "-1", "3-1", "a", "1-", "2-1000", "1.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ctl::parseNodeList(bad), ctl::UsageError);
  }
}

TEST(CtlScenario, LinesBecomeTimedCommandsAndTheFirstBadLineIsNamed) {
  std::istringstream good("# comment\n\nat 12.5 off 3\nat 20 link 0 1 0.25\nat 0:0:30.00000000 adc 4 1 512\n"
                          "at 1 radio 2 0aFF\n");
  auto lines = ctl::parseScenario(good, "s.txt");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].where, "s.txt:3");
  EXPECT_EQ(lines[0].time, 50000000);
  EXPECT_EQ(plexa::typeOf(lines[0].command.payload), AM_TURNOFFMOTECOMMAND);
  EXPECT_EQ(lines[0].command.mote, 3);
  EXPECT_FALSE(lines[0].held);
  EXPECT_TRUE(lines[1].held);
  EXPECT_EQ(std::get<SetLinkProbCommand>(lines[1].command.payload).scaledProb, 2500u);
  EXPECT_TRUE(lines[2].held);
  EXPECT_EQ(lines[2].time, 120000000);
  const ZIR_Msg& m = std::get<RadioMsgSendCommand>(lines[3].command.payload).message;
  EXPECT_EQ(m.length, 2);
  EXPECT_EQ(static_cast<uint8_t>(m.data[1]), 0xff);

  std::istringstream bad("at 1 on 1\nat 2 off 1 2\nat x on 1\n");
  try {
    ctl::parseScenario(bad, "s.txt");
    FAIL() << "accepted";
  } catch (const ctl::UsageError& e) {
    EXPECT_STREQ(e.what(), "s.txt:2: the command is off NODE");
    EXPECT_TRUE(e.located);
  }
}

}  // namespace
