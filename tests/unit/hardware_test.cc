// The shared register record, port access with its DBG_HARD trace, and the LED pins.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/pc/hardware.h"
#include "platform/pc/hardware.quil.h"
#include "platform/pc/quil_state.h"
#include "tests/support/capture.h"
#include "types/dbg.h"

namespace {

// These tests drive the emulated port calls and LED pin functions, then check the shared register
// record, the returned value and the captured trace. The record, the current node and the debug
// modes are globals, so the fixture sets them before each test. Register checks compare the whole
// record, so a write to the wrong register fails as well as a missing one.
class Hardware : public testing::Test {
 protected:
  // Node 0 must be selected each time: its number begins the expected trace lines, and the init
  // test ends with node 2 current.
  void SetUp() override {
    ZIRH_pc_hardware = {};
    zir_state.num_nodes = 1;
    zir_set_current_node(0);
    dbg_modes = DBG_HARD;
  }
  void TearDown() override {
    ZIRH_pc_hardware = {};
    dbg_modes = 0;
  }
  static bool same(const ZIRH_pc_hardware_t& a, const ZIRH_pc_hardware_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
};

TEST_F(Hardware, SetBitSelectsTheRegisterByPort) {
  const struct {
    int8_t port, bit;
    int8_t ZIRH_pc_hardware_t::*reg;
    const char* message;
  } cases[] = {
      {0, 3, &ZIRH_pc_hardware_t::status_register, "0: Set bit 3 of port 0\n"},
      {52, 2, &ZIRH_pc_hardware_t::register_A, "0: Set bit 2 of port 52\n"},
      {55, 0, &ZIRH_pc_hardware_t::register_B, "0: Set bit 0 of port 55\n"},
      {64, 5, &ZIRH_pc_hardware_t::register_C, "0: Set bit 5 of port 64\n"},
      {67, 6, &ZIRH_pc_hardware_t::register_D, "0: Set bit 6 of port 67\n"},
      {112, 1, &ZIRH_pc_hardware_t::register_E, "0: Set bit 1 of port 112\n"},
      {1, 4, &ZIRH_pc_hardware_t::register_default, "0: Set bit 4 of port 1\n"},
      {53, 4, &ZIRH_pc_hardware_t::register_default, "0: Set bit 4 of port 53\n"},
      // A port of 128 or more is negative: no named port, and printed sign-widened.
      {static_cast<int8_t>(180), 1, &ZIRH_pc_hardware_t::register_default, "0: Set bit 1 of port 4294967220\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Several rows share register_default, so a bit left from one row would spoil the comparison
    // in the next.
    ZIRH_pc_hardware = {};
    ZIRH_pc_hardware_t expected{};
    // The bits in the table stop at 6: bit 7 would make the stored byte -128 while 1 << 7 is 128,
    // so the sign case has its own test.
    expected.*c.reg = static_cast<int8_t>(1 << c.bit);
    int16_t result = 0;
    EXPECT_EQ(capture_stdout([&] { result = set_io_bit(c.port, c.bit); }), c.message);
    EXPECT_EQ(result, 1 << c.bit);
    EXPECT_TRUE(same(ZIRH_pc_hardware, expected));
  }
}

TEST_F(Hardware, SetBitKeepsOtherBitsAndWidensTheResult) {
  dbg_modes = 0;
  ZIRH_pc_hardware.register_A = 0x05;
  EXPECT_EQ(set_io_bit(52, 2), 0x05);  // already set: unchanged
  EXPECT_EQ(ZIRH_pc_hardware.register_A, 0x05);
  // Bit 1 joins the bits already there: 0x05 | 0x02 is 0x07.
  EXPECT_EQ(set_io_bit(52, 1), 0x07);
  ZIRH_pc_hardware.register_B = 0;
  EXPECT_EQ(set_io_bit(55, 7), -128);  // the byte's sign is kept
  dbg_modes = DBG_HARD;
  std::string out = capture_stdout([] { set_io_bit(55, 7); });
  EXPECT_EQ(out, "0: Set bit 7 of port 55\n");  // printed even when nothing changes
}

TEST_F(Hardware, ClearBitOnlyReports) {
  // Both registers start with the target bits set, so a clear that really took effect would show
  // in the final comparison.
  ZIRH_pc_hardware.register_A = 0x07;
  ZIRH_pc_hardware.register_default = 0x7f;
  const ZIRH_pc_hardware_t before = ZIRH_pc_hardware;
  int16_t result = 0;
  std::string out = capture_stdout([&] {
    result = clear_io_bit(52, 2);
    clear_io_bit(static_cast<int8_t>(200), 0);
  });
  // Port 200 becomes -56 as an int8_t, and widened to 32 unsigned bits it prints as 2^32 - 56 =
  // 4294967240.
  EXPECT_EQ(out, "0: Clear bit 2 of port 52\n0: Clear bit 0 of port 4294967240\n");
  EXPECT_EQ(result, 255);
  EXPECT_TRUE(same(ZIRH_pc_hardware, before));
}

TEST_F(Hardware, InitLeavesLastNodeCurrentAndPortZeroUntraced) {
  zir_state.num_nodes = 3;
  init_hardware();
  // With three nodes the last is number 2, which is also the prefix of the trace line expected
  // below.
  EXPECT_EQ(zir_state.current_node.load(), 2);
  EXPECT_EQ(ZIRH_pc_hardware.status_register, -1);
  int8_t status = 0, other = 0;
  std::string out = capture_stdout([&] {
    status = inp_emulate(0);
    other = inp_emulate(18);
  });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(other, -1);
  EXPECT_EQ(static_cast<uint8_t>(other), 255);
  // Both ports were read, but only port 18 leaves a line.
  EXPECT_EQ(out, "2: inp(18)\n");
}

TEST_F(Hardware, InpOfNamedPortsIgnoresTheRegisters) {
  // A value other than -1, so the read below would differ if it came from the register.
  ZIRH_pc_hardware.register_A = 3;
  int8_t value = 0;
  EXPECT_EQ(capture_stdout([&] { value = inp_emulate(static_cast<int8_t>(52)); }), "0: inp(52)\n");
  EXPECT_EQ(value, -1);
  EXPECT_EQ(capture_stdout([] { inp_emulate(static_cast<int8_t>(-1)); }), "0: inp(4294967295)\n");
}

TEST_F(Hardware, OutpChangesNothing) {
  const ZIRH_pc_hardware_t before = ZIRH_pc_hardware;
  int8_t result = 0;
  std::string out = capture_stdout([&] {
    // The value comes first and the port second, as in the trace: 0x12 goes to port 52.
    result = outp_emulate(0x12, 52);
    outp_emulate(-1, static_cast<int8_t>(128));
  });
  EXPECT_EQ(out, "0: outp(0x12, 52)\n0: outp(0xffffffff, 4294967168)\n");
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(same(ZIRH_pc_hardware, before));
}

TEST_F(Hardware, LedPinsDriveTheirBitsOfPortA) {
  const struct {
    void (*pin)();
    const char* message;
    int8_t register_A;  // starting from 0
  } cases[] = {
      {ZIRH_SET_RED_LED_PIN, "0: Set bit 2 of port 52\n", 4},
      {ZIRH_SET_GREEN_LED_PIN, "0: Set bit 1 of port 52\n", 2},
      {ZIRH_SET_YELLOW_LED_PIN, "0: Set bit 0 of port 52\n", 1},
      {ZIRH_CLR_RED_LED_PIN, "0: Clear bit 2 of port 52\n", 0},
      {ZIRH_CLR_GREEN_LED_PIN, "0: Clear bit 1 of port 52\n", 0},
      {ZIRH_CLR_YELLOW_LED_PIN, "0: Clear bit 0 of port 52\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each pin starts from a zero record, so a set leaves just its own bit, such as 1 << 2 = 4 for
    // red, and a clear leaves 0.
    ZIRH_pc_hardware = {};
    EXPECT_EQ(capture_stdout(c.pin), c.message);
    ZIRH_pc_hardware_t expected{};
    expected.register_A = c.register_A;
    EXPECT_TRUE(same(ZIRH_pc_hardware, expected));
  }
}

}  // namespace
