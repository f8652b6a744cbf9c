// Receptions of radio packets as the library reads them from the frame layer's messages:
// which nodes received a packet, which neighbours missed it and why.
#include <gtest/gtest.h>

#include <string>

#include "client/plexa/radio_traffic.h"

namespace {

plexa::Event debug(uint16_t node, int64_t time, const std::string& text) {
  return {GuiMsg{AM_DEBUGMSGEVENT, node, time, 512}, plexa::DebugText{text}};
}

plexa::Event radioSent(uint16_t node, int64_t time, uint8_t length) {
  RadioMsgSentEvent e{};
  e.message.addr = 65535;
  e.message.type = 4;
  e.message.length = length;
  return {GuiMsg{AM_RADIOMSGSENTEVENT, node, time, sizeof e}, e};
}

constexpr int64_t T = 4'000'000;  // the sent event of node 2's 4-byte frame (11 bytes, 196 bits)

TEST(RadioTraffic, ReceiversAndTheNeighboursThatMissedAFrame) {
  plexa::RadioTraffic traffic;
  for (uint16_t n : {1, 3, 4}) traffic.setLink(2, n, 0.0);
  traffic.setLink(2, 5, 1.0);   // inverts every bit: the channel wakes nobody over it
  traffic.setLink(1, 2, 0.0);   // the other way: no neighbour of 2's
  const plexa::Event before[] = {
      debug(1, T - 200'000, "PACKET: received a frame of 11 bytes for 65535.\n"),  // an earlier frame
      debug(4, T - 30'000, "CRC: frame dropped: checksum 0x1234, computed 0x4321.\n"),  // before this frame began
      debug(2, T - 19'650, "PACKET: sending a frame of 11 bytes to 65535.\n"),
      debug(3, T - 3'000, "CRC: frame dropped: checksum 0x1234, computed 0x4321.\n"),
      debug(1, T - 100, "PACKET: received a frame of 11 bytes for 65535.\n"),
      debug(6, T - 100, "PACKET: received a frame of 11 bytes for 65535.\n"),  // another sender's frame, ending too
      debug(7, T - 100, "PACKET: received a frame of 12 bytes for 65535.\n"),  // another frame's length
  };
  for (const auto& e : before) EXPECT_FALSE(traffic.apply(e));
  auto p = traffic.apply(radioSent(2, T, 4));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->known);
  EXPECT_EQ(p->from, 2);
  EXPECT_EQ(p->time, T);
  EXPECT_EQ(p->received, (std::vector<uint16_t>{1}));
  using plexa::Miss;
  EXPECT_EQ(p->missed, (std::vector<std::pair<uint16_t, Miss>>{{3, Miss::crc}, {4, Miss::nothing}}));

  // The next frame of node 2, once a link to 4 is cut and one to 5 mended; an early end at 3.
  traffic.setLink(2, 4, 1.0);
  traffic.setLink(2, 5, 0.25);
  const int64_t t2 = T + 1'000'000;
  EXPECT_FALSE(traffic.apply(debug(2, t2 - 19'650, "PACKET: sending a frame of 11 bytes to 65535.\n")));
  EXPECT_FALSE(traffic.apply(debug(3, t2, "PACKET: frame lost after 6 bytes.\n")));
  p = traffic.apply(radioSent(2, t2, 4));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->received, std::vector<uint16_t>{});
  EXPECT_EQ(p->missed, (std::vector<std::pair<uint16_t, Miss>>{{1, Miss::nothing}, {3, Miss::cut}, {5, Miss::nothing}}));
}

// A neighbour whose reception breaks off while the sender's frame is on the air missed it
// because of that, however early: here in the first bit slot of the longest frame there is,
// where the new frame's first bit cut short another one the neighbour was taking in.
TEST(RadioTraffic, ACutAtTheFirstBitOfTheLongestFrameIsTheReason) {
  plexa::RadioTraffic traffic;
  traffic.setLink(2, 3, 0.0);
  traffic.setLink(2, 4, 0.0);
  const int bytes = plexa::FRAME_EXTRA_BYTES + DATA_LENGTH;
  const int64_t first = T - (plexa::FRAME_LEAD_BITS + 16 * bytes + 2) * plexa::RADIO_TICKS_PER_BIT;
  const std::string framing = "PACKET: sending a frame of " + std::to_string(bytes) + " bytes to 65535.\n";
  EXPECT_FALSE(traffic.apply(debug(4, first - 1, "PACKET: frame lost after 2 bytes.\n")));  // before it: not its doing
  EXPECT_FALSE(traffic.apply(debug(3, first, "PACKET: frame lost after 2 bytes.\n")));
  EXPECT_FALSE(traffic.apply(debug(2, first + 150, framing)));
  auto p = traffic.apply(radioSent(2, T, DATA_LENGTH));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->known);
  using plexa::Miss;
  EXPECT_EQ(p->missed, (std::vector<std::pair<uint16_t, Miss>>{{3, Miss::cut}, {4, Miss::nothing}}));
}

TEST(RadioTraffic, WithoutLinksEveryReceptionAtTheFramesEndCounts) {
  plexa::RadioTraffic traffic;  // the single radio cell: no file, no links
  EXPECT_FALSE(traffic.apply(debug(2, T - 19'650, "PACKET: sending a frame of 11 bytes to 65535.\n")));
  EXPECT_FALSE(traffic.apply(debug(6, T - 100, "PACKET: received a frame of 11 bytes for 65535.\n")));
  EXPECT_FALSE(traffic.apply(debug(5, T - 300, "PACKET: received a frame of 11 bytes for 65535.\n")));  // too early
  auto p = traffic.apply(radioSent(2, T, 4));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->received, std::vector<uint16_t>{6});
  EXPECT_TRUE(p->missed.empty());
}

TEST(RadioTraffic, WithoutTheSendersFrameLineNothingIsKnown) {
  plexa::RadioTraffic traffic;
  traffic.setLink(2, 1, 0.0);
  // Its frame line belongs to a frame long gone: "packet" was switched off since, or the
  // frame was lost with its sender.
  EXPECT_FALSE(traffic.apply(debug(2, T - 500'000, "PACKET: sending a frame of 11 bytes to 65535.\n")));
  EXPECT_FALSE(traffic.apply(debug(1, T - 100, "PACKET: received a frame of 11 bytes for 65535.\n")));
  auto p = traffic.apply(radioSent(2, T, 4));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->known);
  EXPECT_TRUE(p->received.empty());
  EXPECT_TRUE(p->missed.empty());
}

// Records

plexa::Event record(uint16_t node, int64_t time, plexa::Payload payload) {
  return {GuiMsg{plexa::typeOf(payload), node, time, 0}, std::move(payload)};
}

plexa::Event frame(uint16_t sender, int64_t time, uint32_t number, uint32_t bits, uint16_t reached) {
  FrameEvent f{};
  f.frame = number;
  f.bits = bits;
  f.reached = reached;
  f.packet.addr = 65535;
  f.packet.length = 4;
  return record(sender, time, f);
}

plexa::Event reception(uint16_t node, int64_t time, uint32_t number, uint16_t sender, uint8_t outcome) {
  return record(node, time, ReceptionEvent{number, sender, outcome});
}

TEST(RadioTraffic, WithRecordsAPacketIsItsFrameAndEveryReceptionOfIt) {
  using plexa::Miss;
  plexa::RadioTraffic traffic;  // no links: the records say whom a frame reached
  EXPECT_FALSE(traffic.apply(record(0xffff, 0, RecordsBeginEvent{RECORD_RADIO_STATES | RECORD_FRAMES, 1000})));
  EXPECT_FALSE(traffic.records()) << "without receptions the text still tells";
  EXPECT_FALSE(traffic.apply(record(0xffff, 0, RecordsBeginEvent{RECORD_ALL, 1000})));
  EXPECT_TRUE(traffic.records()) << "from the beginning on";
  EXPECT_FALSE(traffic.apply(radioSent(4, T - 100, 4))) << "a radio-sent event before the first frame tells nothing";
  EXPECT_FALSE(traffic.apply(frame(2, T, 7, 196, 5)));
  EXPECT_FALSE(traffic.apply(frame(9, T + 50, 8, 196, 1)));  // another frame, on the air beside it
  const plexa::Event receptions[] = {
      reception(5, T + 19'700, 7, 2, RECEPTION_RECEIVED), reception(1, T + 19'700, 7, 2, RECEPTION_CRC),
      reception(4, T + 19'700, 7, 2, RECEPTION_NOTHING), reception(8, T + 19'700, 8, 9, RECEPTION_RECEIVED),
      reception(3, T + 19'700, 7, 2, RECEPTION_RADIO_OFF),
  };
  for (const auto& e : receptions) {
    auto p = traffic.apply(e);
    if (std::get<ReceptionEvent>(e.payload).frame == 8) {  // frame 8 had one node to tell
      ASSERT_TRUE(p);
      EXPECT_EQ(p->from, 9);
      EXPECT_EQ(p->received, std::vector<uint16_t>{8});
    } else {
      EXPECT_FALSE(p);
    }
  }
  // The text of the radio's messages and its radio-sent events tell nothing more now.
  EXPECT_FALSE(traffic.apply(debug(6, T + 19'600, "PACKET: received a frame of 11 bytes for 65535.\n")));
  EXPECT_FALSE(traffic.apply(radioSent(2, T + 19'800, 4)));
  auto p = traffic.apply(reception(6, T + 30'000, 7, 2, RECEPTION_CUT));  // a cut told after its end
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->known);
  EXPECT_EQ(p->frame, 7u);
  EXPECT_EQ(p->from, 2);
  EXPECT_EQ(p->time, T + (196 + 1) * plexa::RADIO_TICKS_PER_BIT);
  EXPECT_EQ(p->air, 196 * plexa::RADIO_TICKS_PER_BIT);
  EXPECT_EQ(p->message.length, 4);
  EXPECT_EQ(p->received, std::vector<uint16_t>{5});
  EXPECT_EQ(p->missed, (std::vector<std::pair<uint16_t, Miss>>{
                           {1, Miss::crc}, {3, Miss::off}, {4, Miss::nothing}, {6, Miss::cut}}));
  EXPECT_FALSE(traffic.apply(reception(6, T + 30'100, 7, 2, RECEPTION_RECEIVED))) << "told once";
}

TEST(RadioTraffic, WithRecordsAFrameThatReachesNoOneIsAPacketAtOnce) {
  plexa::RadioTraffic traffic;
  traffic.apply(record(0xffff, 0, RecordsBeginEvent{RECORD_FRAMES | RECORD_RECEPTIONS, 0}));
  auto p = traffic.apply(frame(4, T, 1, 196, 0));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->received.empty());
  EXPECT_TRUE(p->missed.empty());
  // Receptions of a frame sent before the records began belong to nothing known.
  EXPECT_FALSE(traffic.apply(reception(1, T, 99, 3, RECEPTION_RECEIVED)));
  // A new run forgets that records came.
  traffic.reset();
  EXPECT_FALSE(traffic.records());
  EXPECT_TRUE(traffic.apply(radioSent(2, T, 4)));
}

}  // namespace
