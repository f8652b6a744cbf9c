/*
 * Checks how tick counts become hours:minutes:seconds text, both from a given count and from the
 * simulator's current time.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/pc/external_comm.h"
#include "platform/pc/quil_state.h"

TEST(TimeText, Examples) {
  // 4000000 ticks make a second, so one tick is 0.00000025 s: 5000001 is 1.25 s plus one tick.
  // Hours are not wrapped at 24.
  const struct {
    int64_t ticks;
    const char* text;
  } cases[] = {{0, "0:0:0.00000000"},          {1, "0:0:0.00000025"},
               {4000000, "0:0:1.00000000"},    {5000001, "0:0:1.25000025"},
               {14399999999, "0:59:59.99999975"}, {14400000001, "1:0:0.00000025"},
               {1440000000000, "100:0:0.00000000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    char buf[128];
    EXPECT_EQ(printOtherTime(buf, sizeof buf, c.ticks), int(std::strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(TimeText, ShortBufferGetsAPrefixAndTheFullLength) {
  char buf[5];
  std::memset(buf, 'x', sizeof buf);
  // As with snprintf: four characters and the terminator fit.
  EXPECT_EQ(printOtherTime(buf, sizeof buf, 0), 14);
  EXPECT_STREQ(buf, "0:0:");
}

TEST(TimeText, PrintTimeUsesTheCurrentTime) {
  char buf[128];
  zir_set_time(0);
  EXPECT_EQ(printTime(buf, sizeof buf), 14);
  EXPECT_STREQ(buf, "0:0:0.00000000");
  zir_set_time(4000001);
  printTime(buf, sizeof buf);
  EXPECT_STREQ(buf, "0:0:1.00000025");
}
