/*
 * Checks how the debug output is selected and printed, by capturing what the dbg functions write
 * to stdout and stderr. The DBG environment variable goes through dbg_init() into the global
 * dbg_modes, which then decides which messages appear. That variable, dbg_modes and the current
 * node outlive a test, so each test sets those it depends on before it prints.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/pc/dbg.h"
#include "platform/pc/quil_state.h"
#include "tests/support/capture.h"
#include "types/dbg.h"

namespace {
// One message of each kind the system prints, with what selects it.
void print_samples() {
  dbg_clear(DBG_BOOT, "boot\n");
  dbg_clear(DBG_CLOCK, "clock\n");
  dbg_clear(DBG_ERROR, "error\n");
  dbg_clear(DBG_SIM, "sim\n");
  // A message with two bits is printed when either is selected: "boot" alone brings out simboot.
  dbg_clear(DBG_SIM | DBG_BOOT, "simboot\n");
  dbg_clear(DBG_SIM | DBG_ERROR, "simerror\n");
  dbg_clear(DBG_USR1, "usr1\n");
}
}  // namespace

// Items apply from left to right. A name also selects the error bit, and "-name" takes that bit
// away too: "all,-clock" silences error until a later "error" restores it. "none" adds nothing but
// clears nothing either. Case and blanks matter, and empty items are skipped.
TEST(Dbg, ModesFromTheEnvironment) {
  const struct {
    const char* value;  // null: DBG unset
    const char* printed;
    const char* warning;
  } cases[] = {
      {nullptr, "boot\nclock\nerror\nsim\nsimboot\nsimerror\nusr1\n", ""},
      {"", "", ""},
      {"none", "", ""},
      {"all,none", "boot\nclock\nerror\nsim\nsimboot\nsimerror\nusr1\n", ""},
      {"boot", "boot\nerror\nsimboot\nsimerror\n", ""},
      {"all,-clock", "boot\nsim\nsimboot\nsimerror\nusr1\n", ""},  // simerror: its SIM bit
      {"all,-clock,error", "boot\nerror\nsim\nsimboot\nsimerror\nusr1\n", ""},
      {"sim,-error", "sim\nsimboot\nsimerror\n", ""},
      {"Boot", "", "Warning: Unknown debug option: \"Boot\"\n"},
      {"boot, led", "boot\nerror\nsimboot\nsimerror\n", "Warning: Unknown debug option: \" led\"\n"},
      {"-", "", "Warning: Unknown debug option: \"\"\n"},
      {",,boot,,", "boot\nerror\nsimboot\nsimerror\n", ""},
      {"-all,usr1", "error\nsimerror\nusr1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("DBG", c.value, 1);
    } else {
      // Unset and empty differ: unset selects everything, empty nothing.
      unsetenv("DBG");
    }
    testing::internal::CaptureStderr();
    dbg_init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(capture_stdout(print_samples), c.printed);
  }
}

TEST(Dbg, LongValueIsReadWhole) {
  // Far past any fixed working buffer: every name still counts, none is cut.
  std::string value;
  while (value.size() < 2000) value += "boot,";
  // The only usr1 stands at the very end, so a shortened value would lose its bit.
  value += "usr1";
  setenv("DBG", value.c_str(), 1);
  testing::internal::CaptureStderr();
  dbg_init();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(dbg_modes, DBG_BOOT | DBG_USR1 | DBG_ERROR);
}

TEST(Dbg, ErrorIsBit31AloneAndNamedRowsCarryIt) {
  EXPECT_EQ(DBG_ERROR, 2147483648LL);
  EXPECT_EQ(dbg_nametab[0].d_mode, ~uint64_t{0});
  // The loop stops before the rows for error and none, which do not have two bits: their own and
  // error's.
  for (int row = 1; row < 30; row++) {
    SCOPED_TRACE(dbg_nametab[row].d_name);
    EXPECT_NE(dbg_nametab[row].d_mode & uint64_t(DBG_ERROR), 0u);
    EXPECT_EQ(__builtin_popcountll(dbg_nametab[row].d_mode), 2);
  }
  EXPECT_EQ(dbg_nametab[32].d_name, nullptr);
}

TEST(Dbg, PrefixIsTheCurrentNodeAndTheTextIsWhole) {
  // Set directly, without dbg_init(), so the error bit is not included.
  dbg_modes = DBG_LED;
  zir_set_current_node(3);
  std::string long_text(600, 'x');
  std::string out = capture_stdout([&] {
    dbg(DBG_LED, "LEDS: Red on.\n");
    dbg_clear(DBG_LED, "%s\n", long_text.c_str());
    dbg(DBG_BOOT, "not selected\n");
  });
  EXPECT_EQ(out, "3: LEDS: Red on.\n" + long_text + "\n");
}

TEST(Dbg, HelpListsEveryName) {
  std::string out = capture_stdout(dbg_help);
  EXPECT_EQ(out,
            "Known dbg modes: all, boot, clock, task, sched, sensor, led, crypto, route, am, crc, packet, "
            "encode, radio, logger, adc, i2c, uart, prog, sounder, time, sim, queue, simradio, hardware, "
            "simmem, usr1, usr2, usr3, temp, error, none\n");
}

TEST(Dbg, PrefixDigitsForEveryWidth) {
  dbg_modes = DBG_LED;
  // -32768 is the widest prefix, and its positive counterpart does not fit in int16_t.
  const struct {
    int16_t node;
    const char* line;
  } cases[] = {{0, "0: x\n"}, {9, "9: x\n"}, {10, "10: x\n"}, {999, "999: x\n"}, {-1, "-1: x\n"},
               {-32768, "-32768: x\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    zir_set_current_node(c.node);
    EXPECT_EQ(capture_stdout([] { dbg(DBG_LED, "x\n"); }), c.line);
  }
}
