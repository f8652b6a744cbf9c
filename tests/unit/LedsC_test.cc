// The LED service: per-node LED state, its messages and the pins it drives.
#include <gtest/gtest.h>

#include <string>

#include "platform/pc/hardware.h"
#include "platform/pc/quil_state.h"
#include "system/LedsC.h"
#include "tests/support/capture.h"
#include "types/dbg.h"

namespace {

// SetUp puts the shared globals back to zero: the hardware registers, each node's LED bits, the
// current node and the debug modes. TearDown runs the same reset, so that nothing a test leaves
// behind reaches other tests in the same process.
class LedsC : public testing::Test {
 protected:
  void SetUp() override {
    ZIRH_pc_hardware = {};
    for (int n = 0; n < ZIRNODES; n++) LedsC$ledsOn[n] = 0;
    zir_set_current_node(0);
    dbg_modes = 0;
  }
  void TearDown() override { SetUp(); }
};

TEST_F(LedsC, InitSwitchesAllOffRedYellowGreen) {
  // State and register start opposite to what init must leave (7 against 0, and 0 against 7), so
  // both results have to come from init itself.
  LedsC$ledsOn[0] = 7;
  ZIRH_pc_hardware.register_A = 0;
  dbg_modes = DBG_BOOT | DBG_HARD;
  result_t result = FAIL;
  std::string out = capture_stdout([&] { result = LedsC$Leds$init(); });
  EXPECT_EQ(out,
            "0: LEDS: initialized.\n"
            "0: Set bit 2 of port 52\n0: Set bit 0 of port 52\n0: Set bit 1 of port 52\n");
  EXPECT_EQ(result, SUCCESS);
  EXPECT_EQ(LedsC$ledsOn[0], 0);
  EXPECT_EQ(ZIRH_pc_hardware.register_A, 7);  // every pin high: every LED dark
}

// Each step from the state the previous ones left: nothing compares with the current state.
TEST_F(LedsC, SwitchingUpdatesStatePrintsAndDrivesThePin) {
  // ledsOn is the whole state after the step, with red as 1, green as 2 and yellow as 4: red then
  // yellow gives 1 + 4 = 5, and red off leaves 4. Pin numbers follow another order, and clearing a
  // pin lights its LED.
  const struct {
    result_t (*op)();
    const char* output;
    uint8_t ledsOn;
  } steps[] = {
      {LedsC$Leds$redOn, "0: LEDS: Red on.\n0: Clear bit 2 of port 52\n", 1},
      {LedsC$Leds$yellowOn, "0: LEDS: Yellow on.\n0: Clear bit 0 of port 52\n", 5},
      {LedsC$Leds$redOff, "0: LEDS: Red off.\n0: Set bit 2 of port 52\n", 4},
      {LedsC$Leds$redOff, "0: LEDS: Red off.\n0: Set bit 2 of port 52\n", 4},
      {LedsC$Leds$greenOn, "0: LEDS: Green on.\n0: Clear bit 1 of port 52\n", 6},
      {LedsC$Leds$greenOn, "0: LEDS: Green on.\n0: Clear bit 1 of port 52\n", 6},
      {LedsC$Leds$yellowOff, "0: LEDS: Yellow off.\n0: Set bit 0 of port 52\n", 2},
      {LedsC$Leds$greenOff, "0: LEDS: Green off.\n0: Set bit 1 of port 52\n", 0},
  };
  // DBG_LED lets the message line through and DBG_HARD the pin line; the expected text needs both.
  dbg_modes = DBG_LED | DBG_HARD;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.output);
    result_t result = FAIL;
    EXPECT_EQ(capture_stdout([&] { result = s.op(); }), s.output);
    EXPECT_EQ(result, SUCCESS);
    EXPECT_EQ(LedsC$ledsOn[0], s.ledsOn);
  }
}

TEST_F(LedsC, MessageOnlyInLedMode) {
  dbg_modes = DBG_BOOT;
  EXPECT_EQ(capture_stdout([] { LedsC$Leds$redOn(); }), "");
  dbg_modes = DBG_LED;
  EXPECT_EQ(capture_stdout([] { LedsC$Leds$redOn(); }), "0: LEDS: Red on.\n");
}

TEST_F(LedsC, NodesKeepTheirOwnState) {
  LedsC$ledsOn[0] = LedsC$YELLOW_BIT;
  zir_set_current_node(1);
  LedsC$Leds$redOn();
  LedsC$Leds$greenOn();
  // Yellow is already off on node 1; switching it off there must leave node 0's yellow bit alone.
  LedsC$Leds$yellowOff();
  EXPECT_EQ(LedsC$ledsOn[1], LedsC$RED_BIT | LedsC$GREEN_BIT);
  EXPECT_EQ(LedsC$ledsOn[0], LedsC$YELLOW_BIT);
  dbg_modes = DBG_LED;
  EXPECT_EQ(capture_stdout([] { LedsC$Leds$redOff(); }), "1: LEDS: Red off.\n");
}

}  // namespace
