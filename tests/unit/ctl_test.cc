// plexa-ctl's parsers and writers, without a simulator.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/ctl_assert.h"
#include "tools/ctl_common.h"
#include "tools/ctl_leds.h"
#include "tools/ctl_play.h"
#include "tools/ctl_record.h"
#include "tools/ctl_vcd.h"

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
  // In order: a quote never closed, an escape the splitter does not know, a character right after
  // a closing quote, and a line that ends inside a quote just after a backslash. These throw
  // rather than give a best guess of the words.
  for (const char* bad : {"line \"open", "line \"x\\q\"", "line \"x\"y", "line \"x\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ctl::splitWords(bad), ctl::UsageError);
  }
}

// parseNodeList gives a container indexed by node number, true where the node is listed, so the
// loop turns it back into numbers to compare. A range takes in both its ends: 5-7 sets 5, 6 and 7.
TEST(CtlNodes, ListsAndRanges) {
  auto nodes = ctl::parseNodeList("0,2,5-7,999");
  std::vector<int> on;
  for (size_t i = 0; i < nodes.size(); i++) {
    if (nodes[i]) on.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(on, (std::vector<int>{0, 2, 5, 6, 7, 999}));
  // 999 is the highest node accepted, so 1000 is refused alone and as the end of a range. An empty
  // list, an empty item, a range that runs backwards or lacks an end, and a number with a fraction
  // are errors too, not skipped.
  for (const char* bad : {"", "1,,2", "1000", "-1", "3-1", "a", "1-", "2-1000", "1.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ctl::parseNodeList(bad), ctl::UsageError);
  }
}

TEST(CtlScenario, LinesBecomeTimedCommandsAndTheFirstBadLineIsNamed) {
  // The comment and the blank line give no entry but still count as lines, so the first command is
  // at s.txt:3. The times come in both accepted forms: plain seconds and hours:minutes:seconds.
  std::istringstream good("# comment\n\nat 12.5 off 3\nat 20 link 0 1 0.25\nat 0:0:30.00000000 adc 4 1 512\n"
                          "at 1 radio 2 0aFF\n");
  auto lines = ctl::parseScenario(good, "s.txt");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].where, "s.txt:3");
  // Times are kept in ticks, 4000000 to a second: 12.5 s is 50000000, and the 0:0:30 below is
  // 120000000.
  EXPECT_EQ(lines[0].time, 50000000);
  EXPECT_EQ(plexa::typeOf(lines[0].command.payload), AM_TURNOFFMOTECOMMAND);
  EXPECT_EQ(lines[0].command.mote, 3);
  EXPECT_FALSE(lines[0].held);
  EXPECT_TRUE(lines[1].held);
  // The probability is carried as an integer in ten-thousandths, so 0.25 becomes 2500.
  EXPECT_EQ(std::get<SetLinkProbCommand>(lines[1].command.payload).scaledProb, 2500u);
  EXPECT_TRUE(lines[2].held);
  EXPECT_EQ(lines[2].time, 120000000);
  const ZIR_Msg& m = std::get<RadioMsgSendCommand>(lines[3].command.payload).message;
  EXPECT_EQ(m.length, 2);
  // The hex word 0aFF gives two bytes whatever the case of its digits. The data bytes are signed,
  // so 0xff is stored as -1 and needs the cast to compare equal.
  EXPECT_EQ(static_cast<uint8_t>(m.data[1]), 0xff);

  std::istringstream bad("at 1 on 1\nat 2 off 1 2\nat x on 1\n");
  try {
    ctl::parseScenario(bad, "s.txt");
    // Without this, a parser that took the bad lines would throw nothing and the test would pass.
    FAIL() << "accepted";
  } catch (const ctl::UsageError& e) {
    // The message already begins with the file and line, and located says so; a caller can use it
    // to avoid putting a place in front a second time.
    EXPECT_STREQ(e.what(), "s.txt:2: the command is off NODE");
    EXPECT_TRUE(e.located);
  }
}

plexa::Event debug(uint16_t node, int64_t time, const std::string& text) {
  return plexa::Event{GuiMsg{AM_DEBUGMSGEVENT, node, time, 512}, plexa::DebugText{text}};
}

// Runs expectations over events that end a run (or a following cut short, `cut`); the
// failure's text, or the lines not reached, or "" when all hold.
std::string check(const std::string& lines, const std::vector<plexa::Event>& events, bool cut = false) {
  // A new Checker is built for each call, so no LED state, counter or packet count carries over
  // from one case to the next.
  std::istringstream in(lines);
  ctl::Checker checker(ctl::parseExpectations(in, "s"));
  try {
    for (const auto& e : events) checker.event(e);
    // finish decides the lines whose time lies before the tick it is given. For a run whose last
    // event is at 5 s, tick 20000000, an ended run passes 20000001: "at 5" is decided and "at
    // 5.00000025", tick 20000001 itself, stays open. A cut run passes 20000000, so "at 5" stays
    // open as well.
    int64_t last = events.empty() ? 0 : events.back().header.time;
    std::string open;
    // What finish returns are the lines still undecided, which are not failures. A failure arrives
    // as a RunError instead, and finish is called inside the try so that one thrown there is
    // reported like one thrown by event.
    for (const auto& line : checker.finish(cut ? last : last + 1, cut, cut ? "cut" : "ended")) open += line + "\n";
    return open;
  } catch (const ctl::RunError& e) {
    EXPECT_TRUE(e.located);
    return e.what();
  }
}

// A state line is judged on the last message at or before its time, events at that very time
// included. It can therefore be decided no sooner than a later event or the end shows that its
// time is over.
TEST(CtlAssert, StateAtOrBeforeTheTimeAndTheFirstFailure) {
  // One tick is 0.00000025 s, so the cases use 2.99999975 for the last tick before 3 s and
  // 5.00000025 for the first one after 5 s.
  const int64_t s = TICKS_PER_SECOND;
  const std::vector<plexa::Event> run = {
      debug(1, 1 * s, "timer fired, counter: 1\n"), debug(1, 1 * s, "LEDS: Green on.\n"),
      debug(0, 2 * s, "ERROR: something\n"),        debug(1, 3 * s, "timer fired, counter: 2\n"),
      debug(1, 3 * s, "LEDS: Green off.\n"),        debug(1, 5 * s, "LEDS: initialized.\n"),
  };
  // A failure reads as the place, the expectation as written, the time it was decided, then what
  // was expected and what was seen. That time is the deadline when something failed to come, as
  // 2.99999975 for a "by" line, but the event's own time when a forbidden line turns up, as 2 s
  // for "never".
  const struct {
    const char* lines;
    const char* failure;  // "" when it holds
  } cases[] = {
      {"at 1 led 1 green on\nat 2.99999975 counter 1 1\nat 3 counter 1 2\nat 3 led 1 green off", ""},
      {"at 0.99999975 counter 1 1", "s:1: at 0.99999975 counter 1 1: failed at 0:0:0.99999975: expected counter 1, "
                                    "saw no counter message yet"},
      {"at 2 led 1 green off", "s:1: at 2 led 1 green off: failed at 0:0:2.00000000: expected off, saw on"},
      {"at 5 counter 1 0\nat 5 led 1 green off\nat 5 led 1 red off", ""},  // decided at the last event's time
      // A time past the run's last event was not reached: neither held nor failed.
      {"at 5 counter 1 0\nat 5.00000025 led 1 red off\nby 30 line 1 \"x\"",
       "s:2: at 5.00000025 led 1 red off: not reached: ended\ns:3: by 30 line 1 \"x\": not reached: ended\n"},
      {"by 1 line 1 \"counter: 1\"\nby 3 line * \"counter: 2\"", ""},
      {"by 2.99999975 line 1 \"counter: 2\"", "s:1: by 2.99999975 line 1 \"counter: 2\": failed at 0:0:2.99999975: "
                                                "expected a line of node 1 containing \"counter: 2\", saw none"},
      {"by 4.5 line 0 \"counter\"", "s:1: by 4.5 line 0 \"counter\": failed at 0:0:4.50000000: expected a line of "
                                    "node 0 containing \"counter\", saw none"},
      {"never line 1 \"ERROR\"\nnever line * \"Red\"", ""},
      {"never line * \"ERROR\"", "s:1: never line * \"ERROR\": failed at 0:0:2.00000000: expected no line of any "
                                  "node containing \"ERROR\", saw 0: \"ERROR: something\""},
      // The first to fail in time order ends the check, whatever the order of the lines.
      {"at 4 led 1 green on\nat 1.5 led 1 green off", "s:2: at 1.5 led 1 green off: failed at 0:0:1.50000000: "
                                                      "expected off, saw on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(check(c.lines, run), c.failure);
  }
  // Cut short (a signal, a broken connection): "never" was not watched to the end, and the
  // last time may still have had events to come.
  EXPECT_EQ(check("never line 1 \"ERROR\"\nat 4.99999975 counter 1 2\nat 5 counter 1 0", run, true),
            "s:1: never line 1 \"ERROR\": not reached: cut\ns:3: at 5 counter 1 0: not reached: cut\n");
}

// Builds a radio or serial packet event whose length is the number of bytes given, which must fit
// in the message's data. The rest of the message stays zero.
plexa::Event packet(uint16_t type, uint16_t node, int64_t time, std::vector<int8_t> bytes) {
  ZIR_Msg m{};
  m.length = static_cast<uint8_t>(bytes.size());
  for (size_t i = 0; i < bytes.size(); i++) m.data[i] = bytes[i];
  // The payload has to match the type in the header. A type other than the serial one gets a radio
  // payload, so pass just these two types.
  if (type == AM_UARTMSGSENTEVENT) return {GuiMsg{type, node, time, 44}, UARTMsgSentEvent{m}};
  return {GuiMsg{type, node, time, 44}, RadioMsgSentEvent{m}};
}

// Windows are closed at both ends: 3..3 still catches the line at 3 s, while one that starts a
// tick later misses it. What the run can settle early is settled by the event that does so; the
// rest waits until the window is over.
TEST(CtlAssert, WindowsOfLinesPacketsAndCounts) {
  const int64_t s = TICKS_PER_SECOND;
  // Node 2 sends radio packets at 1, 2 and 5 s, so 1..2 holds two of them, 3..4 none and 1..5
  // three. Its serial packet at 2 s must neither raise those counts nor satisfy an expectation
  // about node 0. Node 0's packet holds 7 and -1, which an expectation writes as 7 255.
  const std::vector<plexa::Event> run = {
      packet(AM_RADIOMSGSENTEVENT, 2, 1 * s, {1}),  packet(AM_RADIOMSGSENTEVENT, 2, 2 * s, {2}),
      debug(2, 2 * s, "AM: send to 65535 done.\n"), packet(AM_UARTMSGSENTEVENT, 2, 2 * s, {9}),  // not radio packets
      debug(1, 3 * s, "AM: received 1 byte\n"),     packet(AM_RADIOMSGSENTEVENT, 3, 3 * s, {3}),
      packet(AM_UARTMSGSENTEVENT, 0, 4 * s, {7, -1}), packet(AM_RADIOMSGSENTEVENT, 2, 5 * s, {4}),
      debug(0, 6 * s, "the end\n"),
  };
  // "data 7" does not match the packet 7 255, since the bytes must agree in full, but leaving data
  // out accepts a packet of any content. An exact count fails as soon as it is exceeded: "count 0"
  // over 0..1.5 fails at 1 s, not 1.5 s. Below its limit it has to wait, so "count 3" over 0..30
  // stays open after three packets while ">= 3" already holds.
  const struct {
    const char* lines;
    const char* failure;  // "" when it holds
  } cases[] = {
      {"at 3..3 line 1 \"received\"\nat 0..10 line * \"received\"\nnever 3.00000025..6 line * \"received\"", ""},
      {"at 0..2.99999975 line 1 \"received\"", "s:1: at 0..2.99999975 line 1 \"received\": failed at 0:0:2.99999975: "
                                                "expected a line of node 1 containing \"received\", saw none"},
      {"never 2..4 line * \"received\"", "s:1: never 2..4 line * \"received\": failed at 0:0:3.00000000: expected no "
                                           "line of any node containing \"received\", saw 1: \"AM: received 1 byte\""},
      {"at 4..4 uart 0 data 7 255\nat 0..5 uart 0", ""},
      {"at 0..5 uart 0 data 7", "s:1: at 0..5 uart 0 data 7: failed at 0:0:5.00000000: expected a serial packet of "
                                "node 0 with data 7, saw none"},
      {"at 0..3.5 uart 0", "s:1: at 0..3.5 uart 0: failed at 0:0:3.50000000: expected a serial packet of node 0, saw none"},
      // Both ends of a window count; another node's packets do not.
      {"at 1..2 radio 2 count 2\nat 0..6 radio 2 count >= 3\nat 0..6 radio 3 count <= 1\nat 3..4 radio 2 count 0", ""},
      {"at 1..5 radio 2 count 2", "s:1: at 1..5 radio 2 count 2: failed at 0:0:5.00000000: expected 2 radio packets "
                                  "of node 2, saw 3"},
      // Decided by the packet that settles it: a third packet fails "at most 2" as it comes.
      {"at 0..6 radio 2 count <= 2", "s:1: at 0..6 radio 2 count <= 2: failed at 0:0:5.00000000: expected at most 2 "
                                     "radio packets of node 2, saw 3"},
      {"at 0..1.5 radio 2 count 0", "s:1: at 0..1.5 radio 2 count 0: failed at 0:0:1.00000000: expected 0 radio "
                                    "packets of node 2, saw 1"},
      // A window the run did not pass is not reached, unless what it waits for came.
      {"at 0..30 line 1 \"received\"\nat 0..30 radio 2 count 3\nnever 5..30 line * \"x\"\nat 0..30 radio 2 count >= 3",
       "s:2: at 0..30 radio 2 count 3: not reached: ended\ns:3: never 5..30 line * \"x\": not reached: ended\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(check(c.lines, run), c.failure);
  }
  // Refused while parsing, before an event is seen: a window that ends before it starts, a
  // comparison other than those accepted, a byte over 255, data with no bytes, a "never" without
  // its text, and an end that is not a time.
  for (const char* bad : {"at 5..4 line 1 \"x\"", "at 1..2 radio 2 count > 3", "at 1..2 uart 0 data 256",
                          "at 1..2 uart 0 data", "never 1..2 line 1", "at 1..x line 1 \"x\""}) {
    SCOPED_TRACE(bad);
    std::istringstream in(bad);
    EXPECT_THROW(ctl::parseExpectations(in, "s"), ctl::UsageError);
  }
}

TEST(CtlRecord, EveryTypeInEachFormat) {
  // The message is zeroed first, so the fields not set here must come out as 0 in the JSON and CSV
  // rather than be left out.
  ZIR_Msg m{};
  m.addr = 4;
  m.group = 51;
  m.length = 2;
  m.data[0] = 0x0a;
  m.data[1] = -1;
  m.data[2] = 7;  // past length: not data
  m.crc = 1;
  // The arrays json, csv and text below are matched to this one by index. An event added here
  // needs its entry at the same place in all three, since the loop runs to the size of this array.
  const plexa::Event events[] = {
      debug(3, 4000001, "say \"hi\", then\n"),
      {GuiMsg{AM_PLEXAINITEVENT, 0xffff, 0, 4}, PlexaInitEvent{12}},
      {GuiMsg{AM_ADCDATAREADYEVENT, 2, 8, 4}, ADCDataReadyEvent{1, 512}},
      {GuiMsg{AM_RADIOMSGSENTEVENT, 4, 9, 44}, RadioMsgSentEvent{m}},
      {GuiMsg{AM_UARTMSGSENTEVENT, 5, 10, 44}, UARTMsgSentEvent{m}},
  };
  // The time is written twice, as raw ticks and as a clock time: tick 8 is 8 x 250 ns, so
  // 0:0:0.00000200. Signed data bytes are written as 0 to 255, -1 becoming 255. The line end is
  // left out here and added in the loop.
  const char* json[] = {
      R"({"t":4000001,"time":"0:0:1.00000025","node":3,"type":"debug","text":"say \"hi\", then"})",
      R"({"t":0,"time":"0:0:0.00000000","node":65535,"type":"init","nodes":12})",
      R"({"t":8,"time":"0:0:0.00000200","node":2,"type":"adc","port":1,"data":512})",
      R"({"t":9,"time":"0:0:0.00000225","node":4,"type":"radio","msg":{"addr":4,"type":0,"group":51,"length":2,)"
      R"("data":[10,255],"crc":1,"strength":0,"ack":0,"time":0,"sendSecurityMode":0,"receiveSecurityMode":0}})",
      R"({"t":10,"time":"0:0:0.00000250","node":5,"type":"uart","msg":{"addr":4,"type":0,"group":51,"length":2,)"
      R"("data":[10,255],"crc":1,"strength":0,"ack":0,"time":0,"sendSecurityMode":0,"receiveSecurityMode":0}})",
  };
  // A row has the same 19 cells whatever its type, with those that do not apply left empty. The
  // debug row fills five and so ends in 14 commas. Message bytes share one cell, parted by blanks,
  // which keeps it free of quoting.
  const char* csv[] = {
      "4000001,0:0:1.00000025,3,debug,\"say \"\"hi\"\", then\",,,,,,,,,,,,,,\n",
      "0,0:0:0.00000000,65535,init,,12,,,,,,,,,,,,,\n",
      "8,0:0:0.00000200,2,adc,,,1,512,,,,,,,,,,,\n",
      "9,0:0:0.00000225,4,radio,,,,,4,0,51,2,10 255,1,0,0,0,0,0\n",
      "10,0:0:0.00000250,5,uart,,,,,4,0,51,2,10 255,1,0,0,0,0,0\n",
  };
  const char* text[] = {
      "[0:0:1.00000025] 3: say \"hi\", then\n",
      "[0:0:0.00000000] 65535: INIT: 12 nodes\n",
      "[0:0:0.00000200] 2: ADC: port 1 data 512\n",
      "[0:0:0.00000225] 4: RADIO: addr 4 type 0 length 2 data 10 255\n",
      "[0:0:0.00000250] 5: UART: addr 4 type 0 length 2 data 10 255\n",
  };
  // Spelled out in full because the order of the names must match the order in which csvLine fills
  // its cells; change the two together.
  EXPECT_EQ(ctl::csvHeader(), "t,time,node,type,text,nodes,port,data,msg.addr,msg.type,msg.group,msg.length,msg.data,"
                              "msg.crc,msg.strength,msg.ack,msg.time,msg.sendSecurityMode,msg.receiveSecurityMode\n");
  for (size_t i = 0; i < std::size(events); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ctl::jsonLine(events[i]), std::string(json[i]) + "\n");
    EXPECT_EQ(ctl::csvLine(events[i]), csv[i]);
    EXPECT_EQ(ctl::textLine(events[i]), text[i]);
  }
  // A text without its newline still ends its line; bytes that are not UTF-8 do not stop JSON.
  EXPECT_EQ(ctl::textLine(debug(1, 0, "no newline")), "[0:0:0.00000000] 1: no newline\n");
  EXPECT_EQ(ctl::jsonLine(debug(1, 0, "\xff\n")),
            "{\"t\":0,\"time\":\"0:0:0.00000000\",\"node\":1,\"type\":\"debug\",\"text\":\"\xef\xbf\xbd\"}\n");
}

// Exactly one "\n" is taken from the end of a text. What remains is quoted in CSV if it holds a
// comma, a double quote, a carriage return or a line feed, with inner quotes doubled. Thus
// "two\n\n" keeps one line feed and is quoted for it, and "cr\r\n" keeps its carriage return.
TEST(CtlRecord, OnlyTheFinalLineEndGoesAndOnlyFourCharactersQuote) {
  const struct {
    const char* text;
    const char* cell;  // the text's CSV cell
    const char* json;  // its JSON string
  } cases[] = {
      {"plain text\n", "plain text", R"("plain text")"},
      {"no line end", "no line end", R"("no line end")"},
      {"two\n\n", "\"two\n\"", R"("two\n")"},  // one line end is the message's own
      {"a,b\n", "\"a,b\"", R"("a,b")"},
      {"say \"x\"\n", "\"say \"\"x\"\"\"", R"("say \"x\"")"},
      {"cr\r\n", "\"cr\r\"", R"("cr\r")"},
      {"in\nside\n", "\"in\nside\"", R"("in\nside")"},
      // Nothing else is quoted: blanks, tabs, semicolons, quotes of another kind.
      {" ;\t'x' \n", " ;\t'x' ", R"(" ;\t'x' ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    plexa::Event e = debug(1, 0, c.text);
    // The 14 commas are the empty cells after the text, which a debug event does not use.
    EXPECT_EQ(ctl::csvLine(e), std::string("0,0:0:0.00000000,1,debug,") + c.cell + ",,,,,,,,,,,,,,\n");
    EXPECT_EQ(ctl::jsonLine(e),
              std::string(R"({"t":0,"time":"0:0:0.00000000","node":1,"type":"debug","text":)") + c.json + "}\n");
  }
}

// A text that is not UTF-8 is written in both formats as the same valid UTF-8: each maximal
// part of a broken character becomes one U+FFFD, and what follows is read anew.
TEST(CtlRecord, BytesThatAreNotUtf8BecomeTheSameReplacementInEachFormat) {
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  // How many replacements appear depends on how far a character could still have been valid. F0 9F
  // 98 is a good start cut short and gives one; in E0 80 80 the first 80 cannot follow E0, so the
  // three bytes give one each and the C3 A9 after them is kept whole. The literal "\x80" "b" is
  // split because b would otherwise be read as another hex digit.
  const struct {
    std::string text;
    std::string valid;
  } cases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // whole characters stay
      {"\xff", R},
      {"a\x80\x80" "b", "a" + R + R + "b"},                 // continuation bytes without a start
      {"a\xc3", "a" + R},                                 // cut at the end
      {"\xe2\x82x", R + "x"},                             // cut before another character
      {"\xf0\x9f\x98", R},                               // the three bytes of a four-byte character
      {"\xc0\xaf", R + R},                                // an overlong '/'
      {"\xed\xa0\x80", R + R + R},                        // a surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},                // past U+10FFFF
      {"\xe0\x80\x80\xc3\xa9", R + R + R + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the raw bytes, so a failure report stays readable for texts that are
    // not valid UTF-8.
    SCOPED_TRACE(testing::PrintToString(c.text));
    // The line feed added here is the one the writers take off, which is why the expected output
    // has none after c.valid.
    plexa::Event e = debug(1, 0, c.text + "\n");
    EXPECT_EQ(ctl::csvLine(e), "0,0:0:0.00000000,1,debug," + c.valid + ",,,,,,,,,,,,,,\n");
    EXPECT_EQ(ctl::jsonLine(e), R"({"t":0,"time":"0:0:0.00000000","node":1,"type":"debug","text":")" + c.valid + "\"}\n");
  }
}

// What record writes, its reader takes back: the same event, byte for byte on the wire.
TEST(CtlRecord, TheReaderTakesBackEveryRecordTheWriterWrites) {
  // Values are chosen to show a field that is cut or swapped: strength 300 does not fit in a byte,
  // addr and time sit at the top of 16 bits, and the two security modes differ.
  ZIR_Msg m{};
  m.addr = 0xffff;
  m.type = 4;
  m.group = 51;
  m.length = DATA_LENGTH;
  // The products run past 127, so some bytes are negative: 4 x 37 = 148 is stored as -108, written
  // as 148, and must come back as -108.
  for (int i = 0; i < DATA_LENGTH; i++) m.data[i] = static_cast<int8_t>(i * 37);
  m.crc = 1;
  m.strength = 300;
  m.ack = 1;
  m.time = 65535;
  m.sendSecurityMode = 2;
  m.receiveSecurityMode = 3;
  ZIR_Msg short_msg = m;
  short_msg.length = 3;
  for (int i = 3; i < DATA_LENGTH; i++) short_msg.data[i] = 0;  // not recorded: back as zeros
  // These sit at the limits of their fields. INT64_MAX checks that a time stays an integer all the
  // way, since a double cannot hold it exactly.
  const plexa::Event events[] = {
      debug(3, 4000001, "say \"hi\", then\n"),
      debug(65535, 0, "a message of no node\n"),
      {GuiMsg{AM_PLEXAINITEVENT, 0xffff, 0, 4}, PlexaInitEvent{1000}},
      {GuiMsg{AM_ADCDATAREADYEVENT, 2, 8, 4}, ADCDataReadyEvent{255, 65535}},
      {GuiMsg{AM_RADIOMSGSENTEVENT, 4, 9, 44}, RadioMsgSentEvent{m}},
      {GuiMsg{AM_UARTMSGSENTEVENT, 5, INT64_MAX, 44}, UARTMsgSentEvent{short_msg}},
  };
  for (const auto& e : events) {
    std::string line = ctl::jsonLine(e);
    SCOPED_TRACE(line);
    ASSERT_EQ(line.back(), '\n');
    // The writer ends a record with a line feed, while the reader is handed the line without it,
    // as when a file is read line by line.
    line.pop_back();
    ctl::Record r;
    std::string error;
    ASSERT_TRUE(ctl::readJsonLine(line, r, error)) << error;
    // This has to be an ASSERT: the lines below dereference r.event, which is empty for a note.
    ASSERT_TRUE(r.event.has_value());
    EXPECT_EQ(r.time, e.header.time);
    // Comparing the encoded bytes covers the header and the payload of any event type without a
    // comparison for each field.
    EXPECT_EQ(plexa::encodeEvent(*r.event), plexa::encodeEvent(e));
    // The record holds no payload length, so the reader has to fill it in from the event's type.
    EXPECT_EQ(r.event->header.payLoadLen, eventPayloadSize(e.header.msgType));
  }
  // A note is a record with a time and a text but no event. Code that walks through records must
  // check r.event before using it.
  std::string note = ctl::jsonNote(5 * 4000000, "joined at 0:0:5");
  note.pop_back();
  ctl::Record r;
  std::string error;
  ASSERT_TRUE(ctl::readJsonLine(note, r, error)) << error;
  EXPECT_FALSE(r.event.has_value());
  EXPECT_EQ(r.time, 5 * 4000000);
  EXPECT_EQ(r.note, "joined at 0:0:5");
}

TEST(CtlRecord, TheReaderSaysWhatIsWrongWithALine) {
  // A sound beginning for the cases below, left open after its comma so that a case adds its type
  // and fields and, where needed, the closing brace.
  const std::string head = R"({"t":8,"time":"0:0:0.00000200","node":2,)";
  // A sound message that the last cases copy and spoil in one place. The 5 and 7 given to replace
  // are the lengths of [1,2] and "ack":0, so a change to this text must keep both pieces findable;
  // otherwise find gives npos and replace throws.
  const std::string msg = R"("msg":{"addr":1,"type":4,"group":51,"length":2,"data":[1,2],"crc":0,"strength":0,"ack":0,"time":0,"sendSecurityMode":0,"receiveSecurityMode":0})";
  // The messages are matched word for word. Limits are tried one step past the end, as 65536 for a
  // node and 2147483648 for nodes. The t of 18446744073709551615 fits an unsigned 64-bit integer
  // but not the signed time, and must be refused rather than wrap to -1. A line cut off in the
  // middle is simply not JSON.
  const struct {
    std::string line;
    const char* error;
  } cases[] = {
      {"", "not JSON"},
      {R"({"t":8,"node":2,"type":"debug","text":"LEDS: Re)", "not JSON"},
      {"t,time,node,type,text", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"node":2,"type":"debug","text":"x"})", "no field \"t\""},
      {R"({"t":-1,"node":2,"type":"debug","text":"x"})", "t must be an integer from 0 up"},
      {R"({"t":1.5,"node":2,"type":"debug","text":"x"})", "t must be an integer from 0 up"},
      {R"({"t":18446744073709551615,"node":2,"type":"debug","text":"x"})", "t must be an integer from 0 up"},
      {R"({"t":"8","node":2,"type":"debug","text":"x"})", "t must be an integer from 0 up"},
      {R"({"t":8,"node":65536,"type":"debug","text":"x"})", "node must be an integer from 0 to 65535"},
      {R"({"t":8,"node":2,"type":7,"text":"x"})", "type must be a string"},
      {R"({"t":8,"node":2,"type":"attr","text":"x"})", "unknown record type \"attr\""},
      {R"({"t":8,"node":2,"type":"unknown","text":"x"})", "unknown record type \"unknown\""},
      {R"({"t":8,"node":2,"type":"debug"})", "no field \"text\""},
      {R"({"t":8,"node":2,"type":"debug","text":3})", "text must be a string"},
      {R"({"t":8,"node":65535,"type":"joined"})", "no field \"text\""},
      {R"({"t":0,"node":65535,"type":"init","nodes":2147483648})", "nodes must be an integer from -2147483648 to 2147483647"},
      {head + R"("type":"adc","port":256,"data":1})", "port must be an integer from 0 to 255"},
      {head + R"("type":"adc","port":1})", "no field \"data\""},
      {head + R"("type":"radio"})", "no field \"msg\""},
      {head + R"("type":"radio","msg":[]})", "msg must be an object"},
      {head + R"("type":"uart",)" + std::string(msg).replace(msg.find("[1,2]"), 5, "[1]") + "}",
       "msg.data must be an array of 2 bytes, as many as its length"},
      {head + R"("type":"radio",)" + std::string(msg).replace(msg.find("[1,2]"), 5, "[1,256]") + "}",
       "msg.data must hold bytes, integers from 0 to 255"},
      {head + R"("type":"radio",)" + std::string(msg).replace(msg.find(R"("ack":0)"), 7, R"("ack":-1)") + "}",
       "ack must be an integer from 0 to 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh record and error for each line, so that a message left from the case before cannot
    // pass for this one's.
    ctl::Record r;
    std::string error;
    EXPECT_FALSE(ctl::readJsonLine(c.line, r, error));
    EXPECT_EQ(error, c.error);
  }
  // The line of the radio case, whole, is a record: the cases above fail for their one fault.
  ctl::Record r;
  std::string error;
  EXPECT_TRUE(ctl::readJsonLine(head + R"("type":"radio",)" + msg + "}", r, error)) << error;
}

// Reads the whole file as it stands on disk, even while a writer still has it open. A file that
// cannot be opened gives an empty string, which then fails the caller's comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The dump's part after its declarations and initial values: the changes.
std::string changesOf(const std::string& dump) {
  // The search starts at $dumpvars because the declarations above it hold many $end words of their
  // own. The match is the $end that closes the initial values, directly followed by a time; adding
  // 5 skips "$end\n" and keeps the #. With no change after the initial values the result is "".
  size_t at = dump.find("$end\n#", dump.find("$dumpvars"));
  return at == std::string::npos ? "" : dump.substr(at + 5);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::string dumpOf(const std::string& name, std::optional<std::vector<bool>> nodes,
                   const std::vector<plexa::Event>& events) {
  // Each call needs its own name, or one dump would overwrite another.
  std::string path = testing::TempDir() + name;
  ctl::VcdWriter w(path, std::move(nodes));
  for (const auto& e : events) w.event(e);
  // The file is read while w still exists, so finish, not the destructor, must have written
  // everything out.
  w.finish();
  return slurp(path);
}

TEST(CtlVcd, ScopesFromTheStartUpEventTheNodesGivenOrAllNodesWhenJoinedLate) {
  const plexa::Event init{GuiMsg{AM_PLEXAINITEVENT, 0xffff, 0, 4}, PlexaInitEvent{2}};
  // This event comes ahead of the start-up event, so the writer must not settle its scopes on the
  // first event it sees, nor take this for a late join.
  const plexa::Event setUp = debug(0, 0, "RFM: KVX: Setting loss prob 0->1 to 0.250\n");  // before init (-gui)
  const std::vector<plexa::Event> run = {
      debug(1, 100, "LEDS: initialized.\n"), debug(1, 200, "timer fired, counter: 1\n"),
      debug(1, 200, "LEDS: Green on.\n"),    debug(1, 200, "LEDS: Red off.\n"),  // no change: not written
      debug(0, 300, "timer fired, counter: 5\n"), debug(7, 300, "BOOT: nothing about LEDs\n"),
  };
  std::vector<plexa::Event> fromStart = {setUp, init};
  fromStart.insert(fromStart.end(), run.begin(), run.end());
  // Identifiers run on from ! through the scopes, five to a node: node 0 has ! to % and node 1 has
  // & to *. Values start as x, unknown, until a message tells them. Ticks 100, 200 and 300 become
  // 2500, 5000 and 7500, and counter 5 is written in binary as b101. "Red off" at tick 200 repeats
  // the known value and leaves no line; node 7 has no scope here.
  const std::string early = dumpOf("early.vcd", std::nullopt, fromStart);
  // One tick is 25 steps of 10 ns: the legal scale nearest to a tick that keeps ticks whole.
  EXPECT_EQ(early,
            "$comment plexa-ctl vcd: LEDs, counter and radio of each node $end\n$timescale 10 ns $end\n"
            "$scope module node0 $end\n$var wire 1 ! green $end\n$var wire 1 \" red $end\n"
            "$var wire 1 # yellow $end\n$var wire 32 $ counter $end\n$var wire 1 % tx $end\n$upscope $end\n"
            "$scope module node1 $end\n$var wire 1 & green $end\n$var wire 1 ' red $end\n"
            "$var wire 1 ( yellow $end\n$var wire 32 ) counter $end\n$var wire 1 * tx $end\n$upscope $end\n"
            "$enddefinitions $end\n#0\n$dumpvars\nx!\nx\"\nx#\nbx $\nx%\nx&\nx'\nx(\nbx )\nx*\n$end\n"
            "#2500\n0&\n0'\n0(\nb0 )\n#5000\nb1 )\n1&\n#7500\nb101 $\n");

  // Joined late, no start-up event: every node has its scope, node0 and node1 first, so the
  // changes read the same; the header says what was missed.
  const std::string late = dumpOf("late.vcd", std::nullopt, run);
  EXPECT_EQ(count(late, "$scope module node"), size_t{ZIRNODES});
  EXPECT_NE(late.find("$scope module node999 $end"), std::string::npos);
  // The first event seen is at tick 100, and 100 x 250 ns is 0:0:0.00002500.
  EXPECT_NE(late.find("$comment joined at 0:0:0.00002500: earlier events were not seen $end\n$timescale"),
            std::string::npos);
  EXPECT_EQ(changesOf(late), changesOf(early));
  EXPECT_EQ(count(early, "joined at"), 0u);

  // The nodes given are the scopes, whatever the events say.
  std::vector<bool> only1(ZIRNODES, false);
  only1[1] = true;
  // With node 1 as the sole scope, its wires take the identifiers from ! on, where they began at &
  // before. Node 0's counter message at tick 300 has no wire to change, so not even its time #7500
  // is written.
  const std::string given = dumpOf("given.vcd", only1, fromStart);
  EXPECT_EQ(count(given, "$scope module node"), 1u);
  EXPECT_EQ(changesOf(given), "#2500\n0!\n0\"\n0#\nb0 $\n#5000\nb1 $\n1!\n");
}

TEST(CtlVcd, EachChangeIsInTheFileAtOnceAndTheEndClosesIt) {
  const std::string path = testing::TempDir() + "live.vcd";
  // The writer stays open through the checks below, which read the file between events; a change
  // held back in a buffer would be missing there.
  ctl::VcdWriter w(path, std::nullopt);
  w.event({GuiMsg{AM_PLEXAINITEVENT, 0xffff, 0, 4}, PlexaInitEvent{1}});
  w.event(debug(0, 4, "LEDS: Yellow on.\n"));
  // Tick 4 is step 100, and # is the third wire of node 0, yellow. The message names one LED, so
  // the others stay unknown and get no line.
  EXPECT_EQ(changesOf(slurp(path)), "#100\n1#\n");  // streamed, not kept to the end
  EXPECT_TRUE(w.sawLeds());
  // The tx wire is high while the radio's messages say a frame is on the air.
  w.event(debug(0, 8, "RADIO: frame of 480 bits goes on the air, 1 nodes in range.\n"));
  // The frame lasts from tick 8 to tick 48008, which is steps 200 to 1200200. The wire % falls on
  // the "sent" message, not on a length worked out from the 480 bits.
  w.event(debug(0, 48008, "RADIO: frame sent.\n"));
  EXPECT_EQ(changesOf(slurp(path)), "#100\n1#\n#200\n1%\n#1200200\n0%\n");
  w.finish();
  // Nothing followed at all: still a dump, with no scopes.
  EXPECT_EQ(count(dumpOf("empty.vcd", std::nullopt, {}), "$enddefinitions $end"), 1u);
}

}  // namespace
