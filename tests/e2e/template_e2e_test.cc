// The template application (PLEXA_APP_BIN) against a real front end, in a network namespace
// of its own: the ADC-ready, serial-sent and radio-sent events it causes, byte for byte as
// the client library decodes them, and packets handed to it on either hook.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "client/plexa/client.h"
#include "tests/support/plexa_process.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t CONVERSION = 400;                // ticks from getData to dataReady
constexpr int64_t SERIAL_REPORT = (7 + 4) * 694;   // a four-byte packet at 57600 baud

plexa::ConnectOptions options() {
  plexa::ConnectOptions o;
  o.wait = 10000ms;
  return o;
}

// A front end that holds every acknowledgement until it has looked at the event, so the
// run is where the event left it while a command goes in.
struct FrontEnd {
  plexa::EventConnection events;
  plexa::CommandConnection commands;

  // The next event; acknowledged unless `hold`, when the run waits until acknowledge().
  plexa::Event next(bool hold = false) {
    auto ev = events.receive(10000ms);
    if (!ev) {
      ADD_FAILURE() << ev.error().text;
      return {};
    }
    if (!hold) { EXPECT_TRUE(events.acknowledge()); }
    return *ev;
  }
  // Every event up to the end of the run: with -gui it would wait for a front end.
  void drain() {
    for (int i = 0; i < 100000; i++) {
      auto ev = events.receive(10000ms);
      if (!ev) {
        EXPECT_EQ(ev.error().code, plexa::Errc::closed) << ev.error().text;
        return;
      }
      EXPECT_TRUE(events.acknowledge());
    }
  }
  // The next debug text, skipping other events.
  std::string text() {
    for (int i = 0; i < 1000; i++) {
      plexa::Event ev = next();
      if (const auto* t = std::get_if<plexa::DebugText>(&ev.payload)) return t->text;
    }
    return "";
  }
};

FrontEnd connect() {
  auto events = plexa::EventConnection::connect(options(), plexa::Ack::held);
  EXPECT_TRUE(events) << events.error().text;
  auto commands = plexa::CommandConnection::connect(options());
  EXPECT_TRUE(commands) << commands.error().text;
  FrontEnd fe{std::move(*events), std::move(*commands)};
  auto init = fe.events.receive(10000ms);  // held: nothing runs until it is acknowledged
  EXPECT_TRUE(init) << init.error().text;
  return fe;
}

TEST(TemplateE2E, AdcReadyAndSerialSentEventsCarryTheReading) {
  Plexa sim({"-gui", "-b=1", "-t=5", "2"}, "usr1,led", "PLEXA_APP_BIN");
  FrontEnd fe = connect();
  ASSERT_TRUE(fe.commands.send(*plexa::setAdc(1, 1, 0x0305), 5000ms));
  ASSERT_TRUE(fe.events.acknowledge());

  int reports = 0;
  for (int i = 0; i < 2000 && reports < 3; i++) {
    plexa::Event fired = fe.next();
    const auto* t = std::get_if<plexa::DebugText>(&fired.payload);
    if (t == nullptr || fired.header.moteID != 1 || t->text.rfind("timer fired, counter: ", 0) != 0) continue;
    const int counter = std::stoi(t->text.substr(22));
    SCOPED_TRACE(counter);
    // Node 0's events may come in between; node 1's come in this order.
    std::vector<plexa::Event> mine;
    while (mine.size() < 5) {
      plexa::Event ev = fe.next();
      if (ev.header.moteID == 1) mine.push_back(ev);
    }
    ASSERT_EQ(mine[0].header.msgType, AM_ADCDATAREADYEVENT);
    EXPECT_EQ(mine[0].header.payLoadLen, 4);
    EXPECT_EQ(mine[0].header.time, fired.header.time + CONVERSION);
    const auto& ready = std::get<ADCDataReadyEvent>(mine[0].payload);
    EXPECT_EQ(ready.port, 1);
    EXPECT_EQ(ready.data, 0x0305);
    EXPECT_EQ(std::get<plexa::DebugText>(mine[1].payload).text, "ADC port 1 read 773\n");
    // 773 is 0b1100000101: green on, red off, yellow on.
    EXPECT_EQ(std::get<plexa::DebugText>(mine[2].payload).text, "LEDS: Green on.\n");
    EXPECT_EQ(std::get<plexa::DebugText>(mine[3].payload).text, "LEDS: Red off.\n");
    EXPECT_EQ(std::get<plexa::DebugText>(mine[4].payload).text, "LEDS: Yellow on.\n");

    plexa::Event sent;
    do sent = fe.next();
    while (sent.header.moteID != 1);
    ASSERT_EQ(sent.header.msgType, AM_UARTMSGSENTEVENT);
    EXPECT_EQ(sent.header.payLoadLen, 44);
    EXPECT_EQ(sent.header.time, fired.header.time + CONVERSION + SERIAL_REPORT);
    const ZIR_Msg& msg = std::get<UARTMsgSentEvent>(sent.payload).message;
    EXPECT_EQ(msg.addr, ZIR_UART_ADDR);
    EXPECT_EQ(msg.group, 51);
    EXPECT_EQ(msg.length, 4);
    const int8_t data[4] = {0x05, 0x03, static_cast<int8_t>(counter), 0};
    EXPECT_EQ(std::memcmp(msg.data, data, 4), 0);

    // The same four bytes broadcast by radio: node 0, in the same cell, hears them before
    // the frame's last slot is over and node 1's radio reports it sent.
    bool heard = false;
    plexa::Event radio;
    for (int j = 0; j < 100; j++) {
      radio = fe.next();
      const auto* t = std::get_if<plexa::DebugText>(&radio.payload);
      if (t != nullptr && radio.header.moteID == 0 && t->text == "received 4 bytes, first 5\n") heard = true;
      if (radio.header.moteID == 1 && radio.header.msgType != AM_DEBUGMSGEVENT) break;
    }
    ASSERT_EQ(radio.header.msgType, AM_RADIOMSGSENTEVENT);
    EXPECT_TRUE(heard);
    EXPECT_EQ(radio.header.payLoadLen, 44);
    EXPECT_GT(radio.header.time, sent.header.time);
    const ZIR_Msg& broadcast = std::get<RadioMsgSentEvent>(radio.payload).message;
    EXPECT_EQ(broadcast.addr, ZIR_BCAST_ADDR);
    EXPECT_EQ(broadcast.group, 51);
    EXPECT_EQ(broadcast.length, 4);
    EXPECT_EQ(std::memcmp(broadcast.data, data, 4), 0);
    reports++;
  }
  EXPECT_EQ(reports, 3);
}

// The same handler answers both hooks: the packet's first byte goes to the LEDs. The
// packets are timed from the node's first expiry, after its reading has been shown.
TEST(TemplateE2E, PacketsOnEitherHookReachTheApplication) {
  Plexa sim({"-gui", "-b=1", "-t=3", "1"}, "usr1,led", "PLEXA_APP_BIN");
  FrontEnd fe = connect();
  ASSERT_TRUE(fe.events.acknowledge());
  plexa::Event fired;
  for (int i = 0; i < 100; i++) {
    fired = fe.next(true);
    const auto* t = std::get_if<plexa::DebugText>(&fired.payload);
    if (t != nullptr && t->text == "timer fired, counter: 1\n") break;
    ASSERT_TRUE(fe.events.acknowledge());
  }
  ASSERT_TRUE(fe.events.holding());
  const int64_t at = fired.header.time + 1000;
  ASSERT_TRUE(fe.commands.send(*plexa::uartPacket(0, {6, 1}, at), 5000ms));
  ASSERT_TRUE(fe.commands.send(*plexa::radioPacket(0, {1}, at + 1), 5000ms));
  ASSERT_TRUE(fe.events.acknowledge());
  EXPECT_EQ(fe.text().rfind("ADC port 1 read ", 0), 0u);
  for (int i = 0; i < 3; i++) (void)fe.text();
  const struct { const char* received; const char* leds[3]; } cases[] = {
      {"received 2 bytes, first 6\n", {"LEDS: Green off.\n", "LEDS: Red on.\n", "LEDS: Yellow on.\n"}},
      {"received 1 bytes, first 1\n", {"LEDS: Green on.\n", "LEDS: Red off.\n", "LEDS: Yellow off.\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(fe.text(), c.received);
    for (const char* led : c.leds) EXPECT_EQ(fe.text(), led);
  }
  EXPECT_EQ(fe.text(), "report sent\n");
  fe.drain();
  EXPECT_EQ(sim.wait(), 0);
}

}  // namespace
