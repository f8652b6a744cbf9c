// The whole node application: the driver's fan-out, the counter with its LEDs over the real
// clock and queue, node start, stop and restart, the per-node reset and the packet hooks.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "apps/countled/CountLed.h"
#include "platform/pc/Quil.h"
#include "platform/pc/hpl.h"
#include "platform/pc/quil_state.h"
#include "tests/support/capture.h"
#include "tests/support/node_test.h"
#include "types/dbg.h"

namespace {

constexpr int64_t FIRST = 4882500;   // first expiry after a node starts
constexpr int64_t PERIOD = 3886470;  // every later one

// What one expiry prints: the counter, then green (bit 0), red (bit 1), yellow (bit 2).
std::string expiry_lines(int node, int counter) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%d: timer fired, counter: %d\n%d: LEDS: Green %s.\n%d: LEDS: Red %s.\n%d: LEDS: Yellow %s.\n",
                node, counter, node, counter & 1 ? "on" : "off", node, counter & 2 ? "on" : "off", node,
                counter & 4 ? "on" : "off");
  return buf;
}

class CountLed : public testing::Test {
 protected:
  void SetUp() override { node_test_reset(4); }
  void TearDown() override { node_test_reset(4); }

  static void start_at(int node, int64_t t) {
    zir_set_time(t);
    quil_start_mote(static_cast<uint16_t>(node));
  }
  static void stop_at(int node, int64_t t) {
    zir_set_time(t);
    quil_stop_mote(static_cast<uint16_t>(node));
  }
};

TEST_F(CountLed, FanOutResults) {
  zir_state.moteOn[0] = true;
  EXPECT_EQ(Quil$StdControl$init(), SUCCESS);
  EXPECT_EQ(Quil$StdControl$start(), SUCCESS);
  EXPECT_EQ(TimerM$mState[0], 1u);  // the application started timer 0 after the service's init
  EXPECT_EQ(TimerM$mTimerList[0][0].ticks, 1000);
  // The service clears timer 0 first, so the application's own stop fails.
  EXPECT_EQ(Quil$StdControl$stop(), FAIL);
  EXPECT_EQ(TimerM$mState[0], 0u);
}

TEST_F(CountLed, BootPrintsClockAndLedStartInOrder) {
  dbg_modes = DBG_BOOT | DBG_HARD;
  std::string out = capture_stdout([] { start_at(2, 500); });
  EXPECT_EQ(out,
            "2: Clock initialized for mote 2 to 898380 ticks.\n"
            "2: LEDS: initialized.\n"
            "2: Set bit 2 of port 52\n2: Set bit 0 of port 52\n2: Set bit 1 of port 52\n"
            "2: inp(18)\n");
  EXPECT_EQ(clockEvents[2]->time, 500 + 898380);
}

// Counter values 1 to 9 with their LED lines, each at its time and not a tick before.
TEST_F(CountLed, ExpiriesShowTheCounterOnTheLeds) {
  const int64_t t0 = 12345;
  start_at(0, t0);
  dbg_modes = DBG_USR1 | DBG_LED;
  const uint8_t leds_by_counter[8] = {0, 2, 1, 3, 4, 6, 5, 7};  // LedsC: red 1, green 2, yellow 4
  for (int counter = 1; counter <= 9; counter++) {
    SCOPED_TRACE(counter);
    const int64_t due = t0 + FIRST + (counter - 1) * PERIOD;
    EXPECT_EQ(capture_stdout([&] { node_test_run_until(due - 1); }), "");
    EXPECT_EQ(capture_stdout([&] { node_test_run_until(due); }), expiry_lines(0, counter));
    EXPECT_EQ(CountLedM$s_counter[0], counter);
    EXPECT_EQ(LedsC$ledsOn[0], leds_by_counter[counter % 8]);
  }
}

// Two nodes started at different times count on their own schedules, interleaved by time.
TEST_F(CountLed, TwoNodesStayIndependent) {
  const int64_t start[2] = {0, 1700000};
  start_at(0, start[0]);
  start_at(1, start[1]);
  const int64_t end = start[0] + FIRST + 5 * PERIOD;
  std::map<int64_t, std::string> expected_by_time;
  for (int node = 0; node < 2; node++) {
    for (int counter = 1;; counter++) {
      const int64_t due = start[node] + FIRST + (counter - 1) * PERIOD;
      if (due > end) break;
      expected_by_time[due] = expiry_lines(node, counter);
    }
  }
  ASSERT_EQ(expected_by_time.size(), 11u);
  std::string expected;
  for (const auto& [due, lines] : expected_by_time) expected += lines;
  dbg_modes = DBG_USR1 | DBG_LED;
  EXPECT_EQ(capture_stdout([&] { node_test_run_until(end); }), expected);
  EXPECT_EQ(CountLedM$s_counter[0], 6);
  EXPECT_EQ(CountLedM$s_counter[1], 5);
}

// Stopped, the node falls silent and its pending tick is dropped without a message; it is
// only marked stale when the node restarts. A restart begins again from counter 0, LEDs off.
TEST_F(CountLed, StopSilencesAndRestartBeginsAgain) {
  start_at(0, 0);
  node_test_run_until(FIRST + 2 * PERIOD);
  ASSERT_EQ(CountLedM$s_counter[0], 3);
  ASSERT_EQ(LedsC$ledsOn[0], LedsC$GREEN_BIT | LedsC$RED_BIT);
  const int64_t stopped = FIRST + 2 * PERIOD + 10;
  stop_at(0, stopped);
  event_t* pending = clockEvents[0];
  dbg_modes = DBG_ALL & ~DBG_QUEUE & ~DBG_MEM;
  const int64_t restart = stopped + 20 * PERIOD;
  EXPECT_EQ(capture_stdout([&] { node_test_run_until(restart); }), "");
  EXPECT_TRUE(queue_is_empty(&zir_state.queue));
  EXPECT_EQ(clockEvents[0], pending);  // dropped, still the node's clock
  EXPECT_EQ(static_cast<clock_tick_data_t*>(pending->data)->valid, 1);
  EXPECT_EQ(LedsC$ledsOn[0], LedsC$GREEN_BIT | LedsC$RED_BIT);  // stopping leaves the LEDs

  dbg_modes = 0;
  start_at(0, restart);
  EXPECT_EQ(static_cast<clock_tick_data_t*>(pending->data)->valid, 0);
  EXPECT_EQ(CountLedM$s_counter[0], 0);
  EXPECT_EQ(LedsC$ledsOn[0], 0);
  dbg_modes = DBG_USR1 | DBG_LED;
  EXPECT_EQ(capture_stdout([&] { node_test_run_until(restart + FIRST - 1); }), "");
  EXPECT_EQ(capture_stdout([&] { node_test_run_until(restart + FIRST); }), expiry_lines(0, 1));
}

// Restarted before its pending tick came due, the node meets that tick as a stale event.
TEST_F(CountLed, QuickRestartDiscardsTheStaleTick) {
  start_at(0, 0);
  // Count 1400: past the first expiry (1250) and the stale ticks it and the interrupt before
  // it left behind (1350, 1380); only the live tick for 1480 is pending.
  const int64_t quiet = 1400 * 3906;
  node_test_run_until(quiet);
  event_t* pending = clockEvents[0];
  const int64_t due = pending->time;
  stop_at(0, quiet + 1);
  start_at(0, quiet + 2);
  dbg_modes = DBG_CLOCK;
  EXPECT_EQ(capture_stdout([&] { node_test_run_until(due); }), "0: CLOCK: invalid event discarded.\n");
  dbg_modes = DBG_USR1;
  EXPECT_EQ(capture_stdout([&] { node_test_run_until(quiet + 2 + FIRST); }), "0: timer fired, counter: 1\n");
}

TEST_F(CountLed, InitialiseZeroesOnlyItsNode) {
  for (int n = 4; n <= 6; n++) {
    CountLedM$s_counter[n] = 7;
    TimerM$mState[n] = 1;
    TimerM$mScale[n] = 3;
    TimerM$mInterval[n] = 230;
    TimerM$queue_head[n] = -1;
    TimerM$queue_tail[n] = -1;
    TimerM$queue_size[n] = 1;
    TimerM$queue[n][0] = 9;
    TimerM$mTimerList[n][0] = {1, 1000, 999};
    HPLClock$mscale[n] = 3;
    LedsC$ledsOn[n] = 5;
  }
  __kolt_quil_initialise(5);
  for (int n = 4; n <= 6; n++) {
    SCOPED_TRACE(n);
    const bool zero = n == 5;
    EXPECT_EQ(CountLedM$s_counter[n], zero ? 0 : 7);
    EXPECT_EQ(TimerM$mState[n], zero ? 0u : 1u);
    EXPECT_EQ(TimerM$mScale[n], zero ? 0 : 3);
    EXPECT_EQ(TimerM$mInterval[n], zero ? 0 : 230);
    EXPECT_EQ(TimerM$queue_head[n], zero ? 0 : -1);
    EXPECT_EQ(TimerM$queue_tail[n], zero ? 0 : -1);
    EXPECT_EQ(TimerM$queue_size[n], zero ? 0 : 1);
    EXPECT_EQ(TimerM$queue[n][0], zero ? 0 : 9);
    EXPECT_EQ(TimerM$mTimerList[n][0].type, zero ? 0 : 1);
    EXPECT_EQ(TimerM$mTimerList[n][0].ticks, zero ? 0 : 1000);
    EXPECT_EQ(TimerM$mTimerList[n][0].ticksLeft, zero ? 0 : 999);
    EXPECT_EQ(HPLClock$mscale[n], zero ? 0 : 3);
    EXPECT_EQ(LedsC$ledsOn[n], zero ? 0 : 5);
  }
}

TEST_F(CountLed, ReceivedPacketsComeBackMarkedGood) {
  for (auto hook : {QUIL_received_radio, QUIL_received_uart}) {
    ZIR_Msg packet;
    std::memset(&packet, 0x5a, sizeof packet);
    packet.crc = 0;
    ZIR_Msg expected = packet;
    expected.crc = 1;
    EXPECT_EQ(hook(&packet), &packet);
    EXPECT_EQ(std::memcmp(&packet, &expected, sizeof packet), 0);
  }
}

TEST_F(CountLed, NmemsetWritesTheLowByte) {
  unsigned char buf[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(nmemset(buf + 1, 0x1ab, 3), buf + 1);
  const unsigned char expected[6] = {1, 0xab, 0xab, 0xab, 5, 6};
  EXPECT_EQ(std::memcmp(buf, expected, sizeof buf), 0);
  EXPECT_EQ(nmemset(buf, 0, 0), buf);
  EXPECT_EQ(buf[0], 1);
}

}  // namespace
