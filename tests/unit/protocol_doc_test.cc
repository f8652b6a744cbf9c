// The worked dumps of docs/protocol.md, read from the guide itself and checked against the
// client library's encoder and decoder, so that the guide cannot drift from the bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/plexa/client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every dump: a "<!-- dump: NAME -->" line, then a fenced block whose lines each begin
// with bytes ("3d", or "00*497" for 497 of them) and may end in a comment.
std::map<std::string, Bytes> dumpsOf(const std::string& path) {
  std::ifstream in(path);
  // ASSERT_TRUE needs a function returning void, so an unreadable guide is only recorded here; the
  // loop then reads nothing and the empty map fails the caller's list of names too.
  EXPECT_TRUE(in) << "cannot read " << path;
  std::map<std::string, Bytes> dumps;
  std::string line, name;
  bool inside = false;
  // In byte, group 1 is the two hex digits and group 2 the optional decimal repeat: "00*497" gives
  // "00" and "497", while "3d" leaves group 2 unmatched.
  const std::regex marker(R"(^<!-- dump: ([a-z-]+) -->$)"), byte(R"(^([0-9a-f]{2})(?:\*([0-9]+))?$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!inside && std::regex_match(line, m, marker)) {
      name = m[1];
      EXPECT_EQ(dumps.count(name), 0u) << "two dumps named " << name;
      // Enters the name with no bytes yet, so a marker without a block still shows up in the map
      // instead of vanishing.
      dumps[name];
      continue;
    }
    // Only a fence that follows a marker counts. The closing one clears name, so the guide's other
    // code blocks are passed over until the next marker.
    if (!name.empty() && line.rfind("```", 0) == 0) {
      inside = !inside;
      if (!inside) name.clear();
      continue;
    }
    if (!inside) continue;
    std::istringstream words(line);
    std::string word;
    size_t found = 0;
    // The first word that is not a byte ends the line's data, which is how a trailing comment is
    // skipped. Such a comment must not start with two lowercase hex digits, or that word is taken
    // as data.
    while (words >> word && std::regex_match(word, m, byte)) {
      size_t count = m[2].matched ? std::stoul(m[2]) : 1;
      dumps[name].insert(dumps[name].end(), count, static_cast<uint8_t>(std::stoi(m[1], nullptr, 16)));
      found++;
    }
    // This also rejects a blank line within a block.
    EXPECT_GT(found, 0u) << "a line of dump " << name << " without bytes: " << line;
  }
  return dumps;
}

TEST(ProtocolGuide, EveryDumpIsWhatTheLibraryEncodesAndDecodes) {
  auto dumps = dumpsOf(PLEXA_SOURCE_DIR "/docs/protocol.md");
  std::vector<std::string> names;
  for (const auto& [name, bytes] : dumps) names.push_back(name);
  // The map iterates in sorted order, so a dump added to the guide goes here in alphabetical
  // place. A name missing from the guide would otherwise read as an empty vector from dumps[]
  // below.
  EXPECT_EQ(names, (std::vector<std::string>{"attribute-event", "debug-event", "figure-event", "init-event",
                                             "reception-event", "records-begin-event", "records-command",
                                             "set-link-command"}));

  plexa::Event debug{GuiMsg{AM_DEBUGMSGEVENT, 3, 4000000, 512}, plexa::DebugText{"LEDS: Red on.\n"}};
  EXPECT_EQ(dumps["debug-event"], plexa::encodeEvent(debug));
  // Decodes the guide's bytes rather than the encoder's output, so each direction is held to the
  // guide on its own.
  auto d = plexa::decodeEvent(dumps["debug-event"].data(), dumps["debug-event"].size());
  // Fatal, because the lines below dereference the result.
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->header.moteID, 3);
  EXPECT_EQ(d->header.time, 4000000);
  EXPECT_EQ(std::get<plexa::DebugText>(d->payload).text, "LEDS: Red on.\n");

  plexa::Event init{GuiMsg{AM_PLEXAINITEVENT, 0xffff, 0, 4}, PlexaInitEvent{12}};
  EXPECT_EQ(dumps["init-event"], plexa::encodeEvent(init));
  auto i = plexa::decodeEvent(dumps["init-event"].data(), dumps["init-event"].size());
  ASSERT_TRUE(i) << i.error().text;
  // Holds only if the id is unsigned: a signed 16-bit field would read back as -1.
  EXPECT_EQ(i->header.moteID, 0xffff);
  EXPECT_EQ(std::get<PlexaInitEvent>(i->payload).numMotes, 12);

  auto link = plexa::setLink(2, 5, 0.5, 0);
  ASSERT_TRUE(link);
  EXPECT_EQ(dumps["set-link-command"], plexa::encodeCommand(*link));
  auto c = plexa::decodeCommand(dumps["set-link-command"].data(), dumps["set-link-command"].size());
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->mote, 2);
  EXPECT_EQ(c->time, 0);
  EXPECT_EQ(std::get<SetLinkProbCommand>(c->payload).moteReceiver, 5);
  // The probability travels as a whole number of ten-thousandths: 0.5 becomes 5000.
  EXPECT_EQ(std::get<SetLinkProbCommand>(c->payload).scaledProb, 5000u);

  auto records = plexa::recordsRequest(40000, RECORD_ALL, 1000);
  ASSERT_TRUE(records);
  EXPECT_EQ(dumps["records-command"], plexa::encodeCommand(*records));
  auto rc = plexa::decodeCommand(dumps["records-command"].data(), dumps["records-command"].size());
  ASSERT_TRUE(rc) << rc.error().text;
  // 40000 is above 32767, so a port read as signed 16-bit would fail here.
  EXPECT_EQ(std::get<RecordsCommand>(rc->payload).eventPort, 40000);

  EXPECT_EQ(dumps["records-begin-event"],
            plexa::encodeEvent({GuiMsg{0, 0xffff, 0, 0}, RecordsBeginEvent{RECORD_ALL, 1000}}));
  plexa::Event hops{GuiMsg{0, 3, 4000000, 0},
                    plexa::NodeAttribute{"hops", ATTRIBUTE_NUMBER, 0, ATTRIBUTE_NO_NODE, 0, 2, ""}};
  EXPECT_EQ(dumps["attribute-event"], plexa::encodeEvent(hops));
  auto a = plexa::decodeEvent(dumps["attribute-event"].data(), dumps["attribute-event"].size());
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(std::get<plexa::NodeAttribute>(a->payload).name, "hops");
  EXPECT_EQ(std::get<plexa::NodeAttribute>(a->payload).number, 2);
  EXPECT_EQ(dumps["reception-event"],
            plexa::encodeEvent({GuiMsg{0, 5, 4019700, 0}, ReceptionEvent{12, 2, RECEPTION_CRC}}));
  EXPECT_EQ(dumps["figure-event"],
            plexa::encodeEvent({GuiMsg{0, 0, 8000000, 0}, plexa::FigureValues{"Radio", "tx_time", FIGURE_TIME, false, {0.5, 0.25}}}));
  auto f = plexa::decodeEvent(dumps["figure-event"].data(), dumps["figure-event"].size());
  ASSERT_TRUE(f) << f.error().text;
  // Both values are exact in binary, so they can be compared without a tolerance.
  EXPECT_EQ(std::get<plexa::FigureValues>(f->payload).values, (std::vector<double>{0.5, 0.25}));
}

}  // namespace
