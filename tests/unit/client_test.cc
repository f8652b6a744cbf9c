// The client library: codecs against known bytes, checked commands, the time text, and
// both connections against a stand-in simulator on an ephemeral port of 127.0.0.1.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "client/plexa/client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using plexa::Errc;

// Turns pairs of hex digits into bytes, so expected messages can be written in groups as they
// appear on the wire. Spaces may stand between pairs but not inside one: "0004 ffff" gives 00 04
// ff ff. Each run of digits needs an even length, because p moves on two characters at a time, and
// an empty text gives no bytes.
Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ') {
      p++;
      continue;
    }
    // std::stoi stops at the first character that is not a hex digit and throws when there is none
    // to read, so a typing error at the start of a pair ends the test with an exception.
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

TEST(ClientCodec, KnownMessages) {
  // A debug message of node 3 at 1 s, the start-up event for 12 nodes, and a link from
  // node 2 to node 5 set to 0.5 at time 0.
  plexa::Event debug{GuiMsg{0, 3, 4000000, 512}, plexa::DebugText{"LEDS: Red on.\n"}};
  Bytes bytes = plexa::encodeEvent(debug);
  ASSERT_EQ(bytes.size(), 14u + 512u);
  // The 14 header bytes are big-endian: type 0, node 3, the 64-bit time and the payload length.
  // One second is 4000000 ticks, 0x3d0900, and 512 is 0x0200.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 14), hex("0000 0003 00000000003d0900 0200"));
  // The text has 14 characters, so bytes 14 to 28 are the text and its NUL. The explicit length 15
  // keeps that NUL in the expected string, which would otherwise end before it.
  EXPECT_EQ(std::string(bytes.begin() + 14, bytes.begin() + 29), std::string("LEDS: Red on.\n\0", 15));

  plexa::Event init{GuiMsg{0, 0xffff, 0, 4}, PlexaInitEvent{12}};
  // Only the header is big-endian. The payload's 12 is a little-endian 32-bit number, 0c000000, so
  // the two halves of a message need different byte orders.
  EXPECT_EQ(plexa::encodeEvent(init), hex("0004 ffff 0000000000000000 0004 0c000000"));

  auto link = plexa::setLink(2, 5, 0.5, 0);
  ASSERT_TRUE(link);
  // The record holds receiver 5 in two little-endian bytes, two zero bytes that bring the next
  // field to offset 4, and the probability scaled by 10000: 0.5 becomes 5000, 0x1388, sent as
  // 88130000.
  EXPECT_EQ(plexa::encodeCommand(*link), hex("0009 0002 0000000000000000 0008 0500 0000 88130000"));
  // A command without a record is the bare header with length 0. The time 258 is 0x0102, which
  // shows the order of its bytes.
  EXPECT_EQ(plexa::encodeCommand(*plexa::turnOff(7, 258)), hex("0006 0007 0000000000000102 0000"));
}

TEST(ClientCodec, EveryTypeSurvivesTheRoundTrip) {
  // Encodes and decodes one message after another and compares every field that was set. The
  // packet's fields get mostly different values, and its first and last data bytes are set, so a
  // swapped or shifted field shows up.
  ZIR_Msg m{};
  m.addr = 0x1234;
  m.type = 7;
  m.group = 51;
  m.length = 3;
  m.data[0] = -1;
  m.data[28] = 5;
  m.crc = 1;
  m.strength = 0xbeef;
  m.ack = 1;
  m.time = 0xa55a;
  m.sendSecurityMode = 2;
  m.receiveSecurityMode = 3;
  // Compares all DATA_LENGTH data bytes and not just the m.length = 3 in use, so data[28] must
  // survive as well.
  auto same = [](const ZIR_Msg& a, const ZIR_Msg& b) {
    return a.addr == b.addr && a.type == b.type && a.group == b.group && a.length == b.length &&
           std::memcmp(a.data, b.data, DATA_LENGTH) == 0 && a.crc == b.crc && a.strength == b.strength &&
           a.ack == b.ack && a.time == b.time && a.sendSecurityMode == b.sendSecurityMode &&
           a.receiveSecurityMode == b.receiveSecurityMode;
  };
  // The packet's fields at their wire offsets, little-endian.
  Bytes packet = plexa::encodeEvent({GuiMsg{}, RadioMsgSentEvent{m}});
  // The packet starts right after the header: address 0x1234 as 34 12, type 7, group 51 as 33,
  // length 3. The data bytes follow at offset 5.
  EXPECT_EQ(Bytes(packet.begin() + 14, packet.begin() + 19), hex("3412 07 33 03"));
  // Offset 33 is 5 + 28, the last data byte. After it come crc, strength and ack, a zero byte that
  // puts time at the even offset 40, and the two security modes, 44 bytes in all.
  EXPECT_EQ(Bytes(packet.begin() + 14 + 33, packet.end()), hex("05 0100 efbe 01 00 5aa5 02 03"));

  FrameEvent frame{};
  frame.frame = 0x01020304;
  frame.bits = 70000;
  frame.packet = m;
  frame.reached = 8;
  // The three attributes cover the three kinds: a node number, a text with a two-byte UTF-8
  // character, and a negative fraction. The first also carries a cut flag and a cut count.
  plexa::NodeAttribute attr{"parent", ATTRIBUTE_NODE, ATTRIBUTE_NAME_CUT, 17, 3, 0, ""};
  plexa::NodeAttribute text{"role", ATTRIBUTE_TEXT, 0, ATTRIBUTE_NO_NODE, 0, 0, "relay \xc3\xa9"};
  plexa::NodeAttribute number{"battery", ATTRIBUTE_NUMBER, 0, ATTRIBUTE_NO_NODE, 0, -2.5, ""};
  plexa::FigureValues figure{"RadioMac", "backoffs", FIGURE_SAMPLE, true, {1.5, std::nan(""), -0.0, 1e300}};
  const plexa::Payload events[] = {plexa::DebugText{"x\n"}, RadioMsgSentEvent{m}, UARTMsgSentEvent{m},
                                   ADCDataReadyEvent{9, 0xfffe}, PlexaInitEvent{1000},
                                   RecordsBeginEvent{RECORD_ALL, 250}, frame, ReceptionEvent{77, 999, RECEPTION_CUT},
                                   RadioStateEvent{RADIO_RECEIVE}, attr, text, number, figure};
  for (const auto& payload : events) {
    SCOPED_TRACE(payload.index());
    // The header goes in with type 0 and length 0, so the encoder has to fill both from the
    // payload. Time -5 checks that the sign survives the 64-bit field.
    Bytes b = plexa::encodeEvent({GuiMsg{0, 42, -5, 0}, payload});
    auto back = plexa::decodeEvent(b.data(), b.size());
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result. The other checks here that print error() rely on this too.
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->header.msgType, plexa::typeOf(payload));
    // EVENT_TYPES is indexed by the position of the payload's alternative, so its order must
    // follow the order of the alternatives in plexa::Payload.
    EXPECT_EQ(back->header.msgType, plexa::EVENT_TYPES[payload.index()]);
    EXPECT_EQ(back->header.moteID, 42);
    EXPECT_EQ(back->header.time, -5);
    // This must be fatal. Each block below runs only for its own alternative, so a payload decoded
    // as another one would skip the checks meant for it.
    ASSERT_EQ(back->payload.index(), payload.index());
    if (auto* t = std::get_if<plexa::DebugText>(&back->payload)) { EXPECT_EQ(t->text, "x\n"); }
    if (auto* r = std::get_if<RadioMsgSentEvent>(&back->payload)) { EXPECT_TRUE(same(r->message, m)); }
    if (auto* u = std::get_if<UARTMsgSentEvent>(&back->payload)) { EXPECT_TRUE(same(u->message, m)); }
    // Port and data are joined into one number so that one comparison covers both. The data stays
    // below 65536, so different pairs cannot give the same sum.
    if (auto* a = std::get_if<ADCDataReadyEvent>(&back->payload)) { EXPECT_EQ(a->port * 65536 + a->data, 9 * 65536 + 0xfffe); }
    if (auto* i = std::get_if<PlexaInitEvent>(&back->payload)) { EXPECT_EQ(i->numMotes, 1000); }
    if (auto* r = std::get_if<RecordsBeginEvent>(&back->payload)) {
      EXPECT_EQ(r->kinds, RECORD_ALL);
      EXPECT_EQ(r->figureInterval, 250u);
    }
    if (auto* f = std::get_if<FrameEvent>(&back->payload)) {
      EXPECT_EQ(f->frame, 0x01020304u);
      EXPECT_EQ(f->bits, 70000u);
      EXPECT_EQ(f->reached, 8);
      EXPECT_TRUE(same(f->packet, m));
    }
    if (auto* r = std::get_if<ReceptionEvent>(&back->payload)) {
      EXPECT_EQ(r->frame, 77u);
      EXPECT_EQ(r->sender, 999);
      EXPECT_EQ(r->outcome, RECEPTION_CUT);
    }
    if (auto* r = std::get_if<RadioStateEvent>(&back->payload)) { EXPECT_EQ(r->state, RADIO_RECEIVE); }
    if (auto* a = std::get_if<plexa::NodeAttribute>(&back->payload)) {
      const auto& want = std::get<plexa::NodeAttribute>(payload);
      EXPECT_EQ(a->name, want.name);
      EXPECT_EQ(a->kind, want.kind);
      EXPECT_EQ(a->cut, want.cut);
      EXPECT_EQ(a->node, want.node);
      EXPECT_EQ(a->cuts, want.cuts);
      EXPECT_EQ(a->number, want.number);
      EXPECT_EQ(a->text, want.text);
    }
    if (auto* f = std::get_if<plexa::FigureValues>(&back->payload)) {
      EXPECT_EQ(f->module, "RadioMac");
      EXPECT_EQ(f->name, "backoffs");
      EXPECT_EQ(f->kind, FIGURE_SAMPLE);
      EXPECT_TRUE(f->cut);
      ASSERT_EQ(f->values.size(), 4u);
      EXPECT_EQ(f->values[0], 1.5);
      // NaN is unequal even to itself, and -0.0 equals 0.0, so these two values need isnan and
      // signbit where == would mislead.
      EXPECT_TRUE(std::isnan(f->values[1]));
      EXPECT_TRUE(std::signbit(f->values[2]));
      EXPECT_EQ(f->values[3], 1e300);
      // A figure record is as long as its values need: four doubles add 32 bytes after the fixed
      // part, with no filling up to a maximum.
      EXPECT_EQ(b.size(), size_t(14 + FIGURE_VALUES_OFFSET + 4 * 8));
    }
  }

  const plexa::CommandPayload commands[] = {TurnOnMoteCommand{}, TurnOffMoteCommand{}, RadioMsgSendCommand{m},
                                            UARTMsgSendCommand{m}, SetLinkProbCommand{999, 10000},
                                            SetADCPortValueCommand{255, 65535}, RecordsCommand{54321, 0x1f, 70000}};
  for (const auto& payload : commands) {
    SCOPED_TRACE(payload.index());
    // The time 1 << 40 does not fit in 32 bits, so a field or a conversion that is too narrow
    // would lose it.
    Bytes b = plexa::encodeCommand({998, 1LL << 40, payload});
    // The length written by the encoder has to agree with commandPayloadSize, which gives the
    // record size for a command type.
    EXPECT_EQ(b.size(), 14u + commandPayloadSize(plexa::typeOf(payload)));
    auto back = plexa::decodeCommand(b.data(), b.size());
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->mote, 998);
    EXPECT_EQ(back->time, 1LL << 40);
    ASSERT_EQ(back->payload.index(), payload.index());
    if (auto* r = std::get_if<RadioMsgSendCommand>(&back->payload)) { EXPECT_TRUE(same(r->message, m)); }
    if (auto* l = std::get_if<SetLinkProbCommand>(&back->payload)) {
      EXPECT_EQ(l->moteReceiver, 999);
      EXPECT_EQ(l->scaledProb, 10000u);
    }
    if (auto* a = std::get_if<SetADCPortValueCommand>(&back->payload)) { EXPECT_EQ(a->port * 65536 + a->value, 255 * 65536 + 65535); }
    if (auto* r = std::get_if<RecordsCommand>(&back->payload)) {
      EXPECT_EQ(r->eventPort, 54321);
      EXPECT_EQ(r->kinds, 0x1f);
      EXPECT_EQ(r->figureInterval, 70000u);
    }
  }
}

TEST(ClientCodec, RecordsOnTheWire) {
  // The request for everything from the connection of port 40000, figures every second; and
  // the attribute hops = 2 of node 3 at 1 s, its record's number a little-endian double.
  auto request = plexa::recordsRequest(40000, RECORD_ALL, 1000);
  ASSERT_TRUE(request);
  // Port 40000 is 0x9c40 and goes out as 40 9c. The kinds are 0x1f as 1f 00, and the interval of
  // 1000 ms is 0x3e8 as e8 03 00 00.
  EXPECT_EQ(plexa::encodeCommand(*request), hex("000b 0000 0000000000000000 0008 409c 1f00 e8030000"));
  Bytes hops = plexa::encodeEvent({GuiMsg{0, 3, 4000000, 0}, plexa::NodeAttribute{"hops", ATTRIBUTE_NUMBER, 0,
                                                                                 ATTRIBUTE_NO_NODE, 0, 2, ""}});
  ASSERT_EQ(hops.size(), 14u + 104u);
  EXPECT_EQ(Bytes(hops.begin(), hops.begin() + 14), hex("0010 0003 00000000003d0900 0068"));
  EXPECT_EQ(Bytes(hops.begin() + 14, hops.begin() + 19), hex("686f707300"));
  // After the 24-byte name come the kind, the cut flag, the node number ffff for no node, four
  // bytes of cut count, and the double 2.0, whose only nonzero byte, 0x40, is the last in
  // little-endian order.
  EXPECT_EQ(Bytes(hops.begin() + 14 + 24, hops.begin() + 14 + 40), hex("00 00 ffff 00000000 0000000000000040"));
  // A name past its field is cut to 23 bytes and still ends in its NUL.
  Bytes cut = plexa::encodeEvent({GuiMsg{}, plexa::NodeAttribute{std::string(30, 'x'), ATTRIBUTE_NUMBER, 0, 0, 0, 0, ""}});
  EXPECT_EQ(cut[14 + 22], 'x');
  EXPECT_EQ(cut[14 + 23], 0);

  // A request needs at least one known kind, and 0x8000 lies outside the known bits 0x1f. An
  // interval of 0 is refused when figures are asked for.
  const struct {
    plexa::Result<plexa::Command> made;
    const char* says;
  } refused[] = {
      {plexa::recordsRequest(1, 0, 1000), "at least one kind"},
      {plexa::recordsRequest(1, 0x8000, 1000), "at least one kind"},
      {plexa::recordsRequest(1, RECORD_FIGURES, 0), "an interval of at least 1 ms"},
  };
  for (const auto& c : refused) {
    ASSERT_FALSE(c.made) << c.says;
    EXPECT_NE(c.made.error().text.find(c.says), std::string::npos) << c.made.error().text;
  }
  // Without figures the interval has no use, so 0 is accepted here.
  EXPECT_TRUE(plexa::recordsRequest(1, RECORD_FRAMES, 0));

  // A figure record that announces more values than its payload holds is cut short.
  Bytes short2 = plexa::encodeEvent({GuiMsg{}, plexa::FigureValues{"M", "f", FIGURE_COUNT, false, {1, 2}}});
  // Byte 13 is the low byte of the big-endian payload length. It goes from 80 to 72 and the last
  // double is removed with it, so the message is complete by its header. Only the record's own
  // count of two values, 64 + 2 * 8 = 80 bytes, shows that something is lacking.
  short2[13] = static_cast<uint8_t>(short2[13] - 8);
  short2.resize(short2.size() - 8);
  auto r = plexa::decodeEvent(short2.data(), short2.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::short_message);
  EXPECT_NE(r.error().text.find("figure event with a payload of 72 bytes; its record has 80"), std::string::npos)
      << r.error().text;
}

TEST(ClientCodec, BadMessagesAreErrorsWithTheirReason) {
  Bytes debugNoNul = hex("0000 0001 0000000000000000 0003 414243");
  auto text = plexa::decodeEvent(debugNoNul.data(), debugNoNul.size());
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<plexa::DebugText>(text->payload).text, "ABC");  // the payload's end ends it too

  // The rows go from the outside in: a header that is incomplete, a payload shorter than the
  // header announces (14 + 2 of 14 + 5 bytes), types that are no event, and complete payloads that
  // are smaller than the record of their type.
  const struct {
    const char* bytes;
    Errc code;
    const char* says;
  } cases[] = {
      {"0000 0001 0000", Errc::short_message, "the header alone has 14"},
      {"0000 0001 0000000000000000 0005 4142", Errc::short_message, "cut short: 16 of 19 bytes"},
      {"002a 0001 0000000000000000 0000", Errc::unknown_type, "unknown type 42"},
      {"0005 0001 0000000000000000 0000", Errc::unknown_type, "unknown type 5"},  // a command on the event port
      {"0003 0001 0000000000000000 0002 0102", Errc::short_message, "payload of 2 bytes; its record has 4"},
      {"0001 0001 0000000000000000 0000", Errc::short_message, "its record has 44"},
      {"0004 ffff 0000000000000000 0003 0c0000", Errc::short_message, "its record has 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Bytes b = hex(c.bytes);
    auto r = plexa::decodeEvent(b.data(), b.size());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    // Only a part of the text is compared, so the wording around it may change without breaking
    // the test.
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
  }
  // The header and its length agree here, but a link record has 8 bytes and only 4 are sent.
  // Commands get the same check as events.
  Bytes linkShort = hex("0009 0002 0000000000000000 0004 05000000");
  auto r = plexa::decodeCommand(linkShort.data(), linkShort.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::short_message);
}

TEST(ClientCommands, RangesAreChecked) {
  // One byte over the packet's limit of 29 data bytes, and exactly at it.
  Bytes big(30, 1), full(29, 1);
  const struct {
    plexa::Result<plexa::Command> made;
    const char* says;  // null when it must be accepted
  } cases[] = {
      {plexa::turnOn(999), nullptr},
      {plexa::turnOn(1000), "node 1000 is out of range: nodes are numbered 0 to 999"},
      {plexa::turnOff(-1), "node -1 is out of range"},
      {plexa::turnOn(0, -1), "time -1 is negative"},
      {plexa::setLink(0, 999, 0.0), nullptr},
      {plexa::setLink(0, 1, 1.0), nullptr},
      {plexa::setLink(1000, 1, 0.5), "node 1000"},
      {plexa::setLink(1, 1000, 0.5), "node 1000"},
      {plexa::setLink(0, 1, 1.0001), "probability 1.0001 is outside 0 to 1"},
      {plexa::setLink(0, 1, -0.1), "outside 0 to 1"},
      {plexa::setLink(0, 1, std::nan("")), "outside 0 to 1"},
      {plexa::setAdc(3, 255, 65535), nullptr},
      {plexa::setAdc(3, 256, 1), "ADC port 256 is not an 8-bit number"},
      {plexa::setAdc(3, 1, 65536), "ADC value 65536 is not a 16-bit number"},
      {plexa::setAdc(3, 1, -1), "ADC value -1"},
      {plexa::radioPacket(4, full), nullptr},
      {plexa::radioPacket(4, big), "packet of 30 bytes is too long: at most 29 data bytes"},
      {plexa::uartPacket(4, big), "at most 29"},
  };
  for (const auto& c : cases) {
    if (c.says == nullptr) {
      EXPECT_TRUE(c.made) << c.made.error().text;
    } else {
      ASSERT_FALSE(c.made) << c.says;
      // A value out of range is reported by the function that builds the command, as
      // Errc::invalid, so no connection is needed to find it.
      EXPECT_EQ(c.made.error().code, Errc::invalid);
      EXPECT_NE(c.made.error().text.find(c.says), std::string::npos) << c.made.error().text;
    }
  }
  // Scaled by 10000 this is about 1234.5, so cutting off the fraction would give 1234.
  auto link = plexa::setLink(0, 1, 0.12345);
  EXPECT_EQ(std::get<SetLinkProbCommand>(link->payload).scaledProb, 1235u);  // rounded, not cut
  auto radio = plexa::radioPacket(4, {0xde, 0xad}, 8);
  const ZIR_Msg& m = std::get<RadioMsgSendCommand>(radio->payload).message;
  EXPECT_EQ(m.addr, 4);
  EXPECT_EQ(m.length, 2);
  // The cast compares the byte as a number from 0 to 255, which also holds when the element type
  // is signed and 0xad would read as negative.
  EXPECT_EQ(static_cast<uint8_t>(m.data[1]), 0xad);
  EXPECT_EQ(radio->time, 8);
}

TEST(ClientText, EchoedInputIsQuotedEscapedAndCut) {
  const std::string forty(40, '7');
  // The default limit is 40: exactly 40 characters stay whole, and the 41st brings the dots. In
  // the last row the two-byte character would fill bytes 40 and 41, so it goes entirely and 39
  // letters remain. The explicit length 10 keeps the embedded NUL from ending its string.
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"12", "\"12\""},
      {"say \"x\" \\ now", "\"say \\\"x\\\" \\\\ now\""},
      {std::string("a\0b\n\t\x1b[2J\x7f", 10), "\"a\\x00b\\n\\t\\x1b[2J\\x7f\""},
      {forty, "\"" + forty + "\""},
      {forty + "8", "\"" + forty + "\"..."},
      // Cut between characters: the two bytes of \u00e9 stay together, or both go.
      {std::string(39, 'a') + "\xc3\xa9z", "\"" + std::string(39, 'a') + "\"..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plexa::quoted(c.text), c.quoted);
  }
  EXPECT_EQ(plexa::quoted(std::string(100000, '9'), 3), "\"999\"...");
  // The refusal repeats the rejected input, so a newline in it has to come out escaped and a long
  // input must not swell the message.
  auto bad = plexa::parseTime(std::string("1\n2") + std::string(100, 'x'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.find('\n'), std::string::npos);
  EXPECT_LT(bad.error().text.size(), 200u);
}

TEST(ClientTime, TextAndParsing) {
  // A second has 4000000 ticks, so 12.5 s is 50000000 and the smallest step is 0.00000025 s. A
  // time that is no whole number of ticks is refused and not rounded: 0.123456789 s would be about
  // 493827.16 ticks. Text is either plain seconds or all three parts of h:m:s, with minutes below
  // 60.
  const struct {
    const char* text;
    int64_t ticks;  // -1: refused
  } cases[] = {
      {"0", 0},
      {"12.5", 50000000},
      {"0.00000025", 1},
      {"0:0:12.50000000", 50000000},
      {"1:0:0", 14400000000},
      {"100:0:0.00000000", 1440000000000},
      {"0:59:59.99999975", 14399999999},
      {"2147483647", 2147483647LL * 4000000},
      {"2147483648", -1},  // the time text holds seconds as a 32-bit number
      {"0.0000001", -1},   // 0.4 ticks
      {"0.123456789", -1},
      {"1:60:0", -1},
      {"1:2", -1},
      {"1:2:3:4", -1},
      {"", -1},
      {"1.", -1},
      {".5", -1},
      {"-1", -1},
      {"12s", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = plexa::parseTime(c.text);
    if (c.ticks < 0) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().code, Errc::invalid);
      // The error must show the refused text in quotes, even the empty one, which appears as a
      // bare pair of quotes.
      EXPECT_NE(t.error().text.find(std::string("\"") + c.text + "\""), std::string::npos);
    } else {
      ASSERT_TRUE(t) << t.error().text;
      EXPECT_EQ(*t, c.ticks);
      // The text made from the ticks must parse back to the same number, up to the largest time
      // accepted.
      EXPECT_EQ(*plexa::parseTime(plexa::timeText(*t)), c.ticks);
    }
  }
  // 5000001 ticks are 1.25 s and one tick of 0.00000025 s, so all eight decimals are needed.
  EXPECT_EQ(plexa::timeText(5000001), "0:0:1.25000025");
}

// A stand-in simulator: one listening socket on an ephemeral port of 127.0.0.1.
struct FakeSimulator {
  int listener = -1;
  uint16_t port = 0;
  // The connection accepted last, or -1 for none. A second accept() overwrites it, and the
  // destructor closes only this one, so a test with two connections must keep and close the first
  // itself.
  int peer = -1;

  FakeSimulator() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0, which lets the kernel choose a free one. getsockname below reads back
    // which it was.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // From here on the kernel completes connections by itself, so a client can connect before
    // accept() has run.
    EXPECT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~FakeSimulator() {
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
  }
  void accept() {
    pollfd p{listener, POLLIN, 0};
    // A client that never connects fails the test after 5 s. A fatal check only leaves this
    // function, so the caller goes on with peer unchanged.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    peer = ::accept(listener, nullptr, nullptr);
    timeval limit{5, 0};  // a broken test fails instead of hanging
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return, which fails the check.
  // Without it SIGPIPE could end the whole test program.
  void send(const Bytes& b) const { ASSERT_EQ(::send(peer, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // True when one byte arrives within `ms`.
  bool byteWithin(int ms) const {
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    uint8_t b;
    // poll also reports a closed connection as readable. recv then returns 0, so a hang-up does
    // not count as a byte. A byte that did arrive is taken off the stream.
    return recv(peer, &b, 1, 0) == 1;
  }
  // TCP may deliver a message in pieces, so this reads until n bytes are there. When the peer
  // closes or the 5 s receive limit passes it returns the bytes so far, and the caller's
  // comparison fails.
  Bytes recvExactly(size_t n) const {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(peer, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += size_t(r);
    }
    b.resize(got);
    return b;
  }
  plexa::ConnectOptions options(int interruptFd = -1) const {
    plexa::ConnectOptions o;
    // Both ports lead to the same listener, so only the order of connecting tells an event
    // connection from a command connection.
    o.endpoint.eventPort = port;
    o.endpoint.commandPort = port;
    o.wait = 2000ms;
    o.interruptFd = interruptFd;
    return o;
  }
};

Bytes debugEvent(uint16_t node, int64_t time, const char* text) {
  return plexa::encodeEvent({GuiMsg{0, node, time, 0}, plexa::DebugText{text}});
}

TEST(ClientConnect, NobodyListeningIsRefusedAfterTheWait) {
  uint16_t port;
  {
    // Opened and closed again just to learn the number of a port on which nothing listens.
    FakeSimulator gone;
    port = gone.port;
  }  // closed: nothing listens there now
  plexa::ConnectOptions o;
  o.endpoint.eventPort = port;
  o.wait = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto c = plexa::EventConnection::connect(o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, Errc::refused);
  EXPECT_EQ(c.error().text, "no simulator listening on the event port 127.0.0.1:" + std::to_string(port) +
                                " (waited 0.3 s)");
  // A refused connection is tried again until the wait is over. The lower bound shows that the
  // first refusal does not end it, the upper one that the wait is kept to.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST(ClientConnect, WaitsForASimulatorThatStartsLate) {
  uint16_t port;
  {
    FakeSimulator probe;
    port = probe.port;
  }
  std::thread late([&] {
    // The client starts at once, so its attempts in the first 300 ms meet a closed port.
    std::this_thread::sleep_for(300ms);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    listen(fd, 1);
    // Nothing calls accept here: the kernel completes the connection from the listen queue. The
    // socket only has to stay open long enough for one of the client's next attempts.
    std::this_thread::sleep_for(1500ms);
    close(fd);
  });
  plexa::ConnectOptions o;
  o.endpoint.commandPort = port;
  o.wait = 3000ms;
  auto c = plexa::CommandConnection::connect(o);
  // Not fatal, because leaving the test before the join would destroy a running std::thread and
  // end the program.
  EXPECT_TRUE(c) << c.error().text;
  late.join();
}

TEST(ClientEvents, DecodedInOrderAndEachAcknowledgedBeforeTheNext) {
  FakeSimulator sim;
  std::atomic<bool> secondSent{false};
  std::thread server([&] {
    sim.accept();
    Bytes first = debugEvent(3, 4000000, "timer fired, counter: 1\n");
    // A header in two pieces, then the rest: the client must put them together.
    sim.send(Bytes(first.begin(), first.begin() + 5));
    // The pause makes the two pieces arrive separately. The first five bytes end inside the time
    // field of the header.
    std::this_thread::sleep_for(50ms);
    sim.send(Bytes(first.begin() + 5, first.end()));
    EXPECT_TRUE(sim.byteWithin(2000));
    // Set only after the wait for the first acknowledgement and before the second event goes out,
    // so the client must find it true once it has that event.
    secondSent = true;
    sim.send(plexa::encodeEvent({GuiMsg{0, 0xffff, 0, 0}, PlexaInitEvent{12}}));
    EXPECT_TRUE(sim.byteWithin(2000));
    shutdown(sim.peer, SHUT_RDWR);  // the end of the run
  });
  auto c = plexa::EventConnection::connect(sim.options());
  ASSERT_TRUE(c) << c.error().text;
  auto one = c->receive(2000ms);
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(one->header.moteID, 3);
  EXPECT_EQ(one->header.time, 4000000);
  EXPECT_EQ(std::get<plexa::DebugText>(one->payload).text, "timer fired, counter: 1\n");
  auto two = c->receive(2000ms);
  ASSERT_TRUE(two) << two.error().text;
  EXPECT_TRUE(secondSent);
  EXPECT_EQ(std::get<PlexaInitEvent>(two->payload).numMotes, 12);
  // Joining first makes sure the shutdown has happened, so the next receive meets the end of the
  // stream and not a timeout.
  server.join();
  auto end = c->receive(2000ms);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, Errc::closed);
  // The receive that ended with closed does not count.
  EXPECT_EQ(c->received(), 2u);
}

TEST(ClientRecords, TheRequestNamesTheEventConnectionByItsOwnPort) {
  FakeSimulator sim;
  uint16_t named = 0, seen = 0;
  std::thread server([&] {
    sim.accept();
    // Kept aside because the next accept() replaces sim.peer with the command connection.
    const int events = sim.peer;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The far end of this socket is the client's own port, the number that the request must carry.
    ASSERT_EQ(getpeername(events, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    seen = ntohs(peer.sin_port);
    sim.accept();
    Bytes request = sim.recvExactly(14 + 8);
    auto c = plexa::decodeCommand(request.data(), request.size());
    ASSERT_TRUE(c) << c.error().text;
    named = std::get<RecordsCommand>(c->payload).eventPort;
    EXPECT_EQ(std::get<RecordsCommand>(c->payload).kinds, RECORD_ATTRIBUTES | RECORD_FIGURES);
    EXPECT_EQ(std::get<RecordsCommand>(c->payload).figureInterval, 500u);
    // Any command is answered by one byte, and askForRecords waits for it up to its limit.
    sim.send({1});
    close(events);
  });
  auto events = plexa::EventConnection::connect(sim.options());
  ASSERT_TRUE(events) << events.error().text;
  // The server takes the event connection first: connect in the same order.
  std::this_thread::sleep_for(100ms);
  auto commands = plexa::CommandConnection::connect(sim.options());
  ASSERT_TRUE(commands) << commands.error().text;
  auto asked = plexa::askForRecords(*commands, *events, RECORD_ATTRIBUTES | RECORD_FIGURES, 500, 2000ms);
  EXPECT_TRUE(asked) << asked.error().text;
  server.join();
  EXPECT_NE(seen, 0);
  EXPECT_EQ(named, seen);
  EXPECT_EQ(named, events->localPort());
  events->close();
  EXPECT_EQ(events->localPort(), 0);
}

TEST(ClientEvents, AHeldAcknowledgementHoldsTheSimulator) {
  FakeSimulator sim;
  std::atomic<bool> acked{false};
  std::thread server([&] {
    sim.accept();
    sim.send(debugEvent(1, 10, "a\n"));
    // This window of 300 ms ends before the client's pause of 400 ms, so the acknowledgement falls
    // into the longer wait that follows.
    EXPECT_FALSE(sim.byteWithin(300));  // held: nothing comes back
    acked = sim.byteWithin(3000);
  });
  auto c = plexa::EventConnection::connect(sim.options(), plexa::Ack::held);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->receive(2000ms));
  EXPECT_TRUE(c->holding());
  // While an event is held, receive refuses at once with Errc::invalid and does not wait for a
  // next event that cannot come.
  auto again = c->receive(10ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Errc::invalid);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(c->acknowledge());
  EXPECT_FALSE(c->holding());
  server.join();
  EXPECT_TRUE(acked);
  // Each event can be acknowledged once. A second byte would count for an event not yet sent.
  auto twice = c->acknowledge();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, Errc::invalid);
}

TEST(ClientEvents, StreamFailuresAreValues) {
  const Bytes cut = debugEvent(1, 1, "x\n");
  // The first two rows are complete by their header but cannot be decoded, so the stream can go
  // on. The last two end it, and the code tells a stream that stops inside a message from one that
  // stops between messages.
  const struct {
    const char* name;
    Bytes sent;     // what the stand-in sends, then it closes
    Errc first;     // what the first receive gives
    bool thenNext;  // a good event follows and must still be read
  } cases[] = {
      {"unknown type, then a good event", hex("002a 0001 0000000000000000 0002 0102"), Errc::unknown_type, true},
      {"short payload, then a good event", hex("0003 0001 0000000000000000 0001 01"), Errc::short_message, true},
      {"closed inside a message", Bytes(cut.begin(), cut.begin() + 100), Errc::short_message, false},
      {"closed before the first event", {}, Errc::closed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSimulator sim;
    std::thread server([&] {
      sim.accept();
      if (!c.sent.empty()) sim.send(c.sent);
      if (c.thenNext) {
        EXPECT_TRUE(sim.byteWithin(2000));  // acknowledged all the same, so the run goes on
        sim.send(debugEvent(2, 5, "next\n"));
        EXPECT_TRUE(sim.byteWithin(2000));
      }
      shutdown(sim.peer, SHUT_RDWR);
    });
    auto conn = plexa::EventConnection::connect(sim.options());
    ASSERT_TRUE(conn);
    auto r = conn->receive(2000ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.first) << r.error().text;
    if (c.thenNext) {
      // The client must have taken the whole announced payload of the bad message, or this header
      // would be read from the wrong byte.
      auto next = conn->receive(2000ms);
      ASSERT_TRUE(next) << next.error().text;
      EXPECT_EQ(std::get<plexa::DebugText>(next->payload).text, "next\n");
    }
    server.join();
  }
}

TEST(ClientEvents, TimeLimitAndInterruptEndTheWait) {
  FakeSimulator sim;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  std::thread server([&] { sim.accept(); });
  auto c = plexa::EventConnection::connect(sim.options(pipefd[0]));
  ASSERT_TRUE(c);
  server.join();
  auto start = std::chrono::steady_clock::now();
  auto r = c->receive(200ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The limit ends the wait without ending the connection, which is used again below.
  EXPECT_EQ(r.error().code, Errc::timeout);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms);

  std::thread interrupter([&] {
    std::this_thread::sleep_for(100ms);
    // The byte makes the pipe readable while receive is waiting. The limit of 5 s is far off, so
    // only the pipe can end the wait this early.
    EXPECT_EQ(write(pipefd[1], "x", 1), 1);
  });
  r = c->receive(5000ms);
  interrupter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::interrupted);
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST(ClientEvents, ACallersOwnPollLoopNeverBlocks) {
  FakeSimulator sim;
  std::thread server([&] { sim.accept(); });
  auto c = plexa::EventConnection::connect(sim.options());
  ASSERT_TRUE(c);
  server.join();
  Bytes event = debugEvent(4, 99, "polled\n");
  // 20 bytes are the header and the six letters of "polled", without the newline and the NUL, so
  // the event is begun but not complete.
  sim.send(Bytes(event.begin(), event.begin() + 20));
  pollfd p{c->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  // With a limit of 0 receive takes what is there and returns. An incomplete event gives a
  // timeout, although poll had reported the socket readable.
  auto part = c->receive(0ms);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().code, Errc::timeout);  // the first 20 bytes are kept
  sim.send(Bytes(event.begin() + 20, event.end()));
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  auto whole = c->receive(0ms);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(std::get<plexa::DebugText>(whole->payload).text, "polled\n");
  EXPECT_TRUE(sim.byteWithin(2000));
}

TEST(ClientCommands, EachAcknowledgementCountsForItsOwnCommand) {
  FakeSimulator sim;
  std::atomic<bool> secondAcked{false};
  std::thread server([&] {
    sim.accept();
    Bytes first = sim.recvExactly(14);
    EXPECT_EQ(first, plexa::encodeCommand(*plexa::turnOn(1, 0)));
    std::this_thread::sleep_for(300ms);  // past the client's limit
    sim.send({1});                       // the late answer to the first command
    Bytes second = sim.recvExactly(14 + 8);
    EXPECT_EQ(second, plexa::encodeCommand(*plexa::setLink(0, 1, 0.25)));
    // The pause separates the two cases: a client that took the late byte for this command would
    // return from send before secondAcked is set.
    std::this_thread::sleep_for(300ms);
    secondAcked = true;
    sim.send({1});
    sim.recvExactly(14);
    close(sim.peer);  // the third is never acknowledged
    // The descriptor is closed already. Its number may have been given to another file by the time
    // the destructor runs, so it must not be closed twice.
    sim.peer = -1;
  });
  auto c = plexa::CommandConnection::connect(sim.options());
  ASSERT_TRUE(c);
  auto r = c->send(*plexa::turnOn(1, 0), 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::timeout);
  // The late byte is sent about 300 ms after the first command and the client gave up after 100
  // ms, so 250 ms more brings it past that point.
  std::this_thread::sleep_for(250ms);  // the late byte is in by now
  EXPECT_TRUE(c->send(*plexa::setLink(0, 1, 0.25), 3000ms));
  EXPECT_TRUE(secondAcked);  // not taken for the first command's late byte
  r = c->send(*plexa::turnOff(1, 0), 3000ms);
  server.join();
  ASSERT_FALSE(r);
  // The server read the third command in full before closing, so the client sees the connection
  // end where it waits for the answer, and reports closed well before its 3 s limit.
  EXPECT_EQ(r.error().code, Errc::closed);
}

}  // namespace
