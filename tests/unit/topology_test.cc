// A topology's two files, as the client library reads and writes them: the connectivity file
// through the simulator's own grammar (the same entries, stopping where it stops), and the
// positions file that the topology tool writes and the bridge reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <tuple>

#include "client/plexa/topology.h"

namespace {

namespace fs = std::filesystem;

struct TopologyFiles : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/plexa-topology-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& body) {
    std::ofstream(dir / name, std::ios::binary) << body;
    return (dir / name).string();
  }
};

using plexa::Links;

TEST_F(TopologyFiles, LinksAreTheEntriesTheSimulatorReads) {
  const struct {
    const char* text;
    Links links;
    int stopped_at;
  } cases[] = {
      {"0:1:0.0\n1:0 0.25\n", {{{0, 1}, 0.0}, {{1, 0}, 0.25}}, 0},
      {"\n\n0:1 0.5\n\t 1:0 0.5\n \n", {{{0, 1}, 0.5}, {{1, 0}, 0.5}}, 0},
      {":1 0.5\n1::0.25\n", {{{0, 1}, 0.5}, {{1, 0}, 0.25}}, 0},      // empty fields read as node 0
      {"0:1 0.5\n2 :1 0.5\n3:1 0.1\n", {{{0, 1}, 0.5}}, 2},          // a space before the colon
      {"0:1  0.5\n", {}, 1},                                         // two separators
      {"0:1 0.5\n1:0 0.5", {{{0, 1}, 0.5}}, 2},                      // no final line feed
      {"0:1 0.5\r\n1:0 0.5\n", {}, 1},                               // a carriage return
      {"0:1 0.5\n\n\n5\n", {{{0, 1}, 0.5}}, 4},                      // the line the broken entry starts on
      {"0:1\n0.5\n0:2 x\n", {{{0, 1}, 0.5}}, 3},                     // an entry over two lines is one
      {"0:1 0.5\n0:1 0.75\n", {{{0, 1}, 0.75}}, 0},                  // the later one, as set-link changes it
      {"2:2 0.5\n1:0 1.2.3\n", {{{1, 0}, 1.2}}, 0},                  // to itself: skipped; the longest number
      {"0:65535 0.5\n99999999999:1 0.5\n1:0 0.5\n", {{{1, 0}, 0.5}}, 0},  // nodes no front end numbers
      {"0:1 -0.5\n", {}, 1},
      {"0:1 0.5\n0:1 0.5\n", {{{0, 1}, 0.5}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Links links;
    int stopped_at = -1;
    std::string error;
    ASSERT_TRUE(plexa::readLinks(write("l.nss", c.text), links, stopped_at, error, 100)) << error;
    EXPECT_EQ(links, c.links);
    EXPECT_EQ(stopped_at, c.stopped_at);
  }
  Links links;
  int stopped_at = 0;
  std::string error;
  EXPECT_FALSE(plexa::readLinks(write("l.nss", "0:1 0.5\n0:2 0.5\n0:3 0.5\n"), links, stopped_at, error, 2));
  EXPECT_EQ(error, (dir / "l.nss").string() + " has more than 2 links");
  EXPECT_FALSE(plexa::readLinks((dir / "none.nss").string(), links, stopped_at, error, 2));
  EXPECT_EQ(error, "cannot read " + (dir / "none.nss").string());
}

TEST_F(TopologyFiles, PositionsInNodeOrderWhateverTheLines) {
  std::vector<plexa::NodePosition> got;
  std::string error;
  ASSERT_TRUE(plexa::readPositions(write("p.pos", "2 -1.5 3e2\r\n\n0 0 0\n  1\t10.25 0.001\n"), got, error)) << error;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ((std::tuple{got[0].node, got[0].x, got[0].y}), (std::tuple{uint16_t{0}, 0.0, 0.0}));
  EXPECT_EQ((std::tuple{got[1].node, got[1].x, got[1].y}), (std::tuple{uint16_t{1}, 10.25, 0.001}));
  EXPECT_EQ((std::tuple{got[2].node, got[2].x, got[2].y}), (std::tuple{uint16_t{2}, -1.5, 300.0}));
  const struct {
    const char* text;
    const char* error;  // after the file's name
  } refused[] = {
      {"0 0 0\n1 x 0\n", " line 2: wants NODE X Y (a node from 0 to 65534 and two numbers), not \"1 x 0\""},
      {"0 0\n", " line 1: wants NODE X Y"},
      {"65535 0 0\n", " line 1: wants NODE X Y"},
      {"0 inf 0\n", " line 1: wants NODE X Y"},
      {"3 0 0\n3 1 1\n", " line 2: node 3 has a position already"},
      {"\n", " gives no position"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    std::string path = write("bad.pos", c.text);
    EXPECT_FALSE(plexa::readPositions(path, got, error));
    EXPECT_EQ(error.rfind(path + c.error, 0), 0u) << error;
  }
}

// What the topology tool writes reads back as the very doubles its links were computed from,
// in the files' plain forms: no exponent anywhere.
TEST_F(TopologyFiles, WrittenFilesReadBackExactly) {
  std::vector<plexa::NodePosition> placed = {{0, 0, 0}, {1, 0.1, 0}, {2, 3 * 0.1, 1e-7}, {3, 123456.789, 2e15},
                                             {4, 1.7e308, 5e-324}};
  std::mt19937_64 engine(3);
  for (uint16_t n = 5; n < 200; n++) {
    placed.push_back({n, std::ldexp(double(engine() >> 11), -int(engine() % 80)), double(engine() % 100000) / 1000});
  }
  std::ostringstream pos;
  plexa::writePositions(pos, placed);
  EXPECT_EQ(pos.str().find_first_not_of("0123456789. \n"), std::string::npos);
  std::vector<plexa::NodePosition> got;
  std::string error;
  ASSERT_TRUE(plexa::readPositions(write("w.pos", pos.str()), got, error)) << error;
  ASSERT_EQ(got.size(), placed.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ((std::tuple{got[i].node, got[i].x, got[i].y}), (std::tuple{placed[i].node, placed[i].x, placed[i].y}));
  }
  std::ostringstream grid;
  plexa::writePositions(grid, {{0, 0, 0}, {1, 0.1, 0}, {2, 0.2, 0}, {3, 0, 0.1}});
  EXPECT_EQ(grid.str(), "0 0 0\n1 0.1 0\n2 0.2 0\n3 0 0.1\n");
  EXPECT_EQ(plexa::coordinateText(3 * 0.1), "0.30000000000000004");

  const Links links = {{{0, 1}, 0.0}, {{0, 2}, 0.25}, {{1, 0}, 0.001}, {{2, 0}, 1.0}, {{999, 3}, 1.0843e-5}};
  std::ostringstream nss;
  plexa::writeLinks(nss, links);
  EXPECT_EQ(nss.str(), "0:1 0.0\n0:2 0.25\n1:0 0.001\n2:0 1.0\n999:3 0.000010843\n");
  Links back;
  int stopped_at = -1;
  ASSERT_TRUE(plexa::readLinks(write("w.nss", nss.str()), back, stopped_at, error, 100)) << error;
  EXPECT_EQ(back, links);
  EXPECT_EQ(stopped_at, 0);
  const struct {
    double p;
    const char* text;
  } cases[] = {{0, "0.0"}, {1, "1.0"}, {0.25, "0.25"}, {0.001, "0.001"}, {1e-5, "0.00001"},
               {4e-10, "0.0"}, {6e-10, "0.000000001"}, {0.0999999999, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(plexa::lossText(c.p), c.text) << c.p;
}

// Each file of the pair is named after the other's own name, never after a dot in a
// folder's.
TEST(Topology, EachFileBesideTheOther) {
  const struct {
    const char* links;
    const char* positions;
    const char* back;  // the links beside those positions
  } cases[] = {
      {"grid.nss", "grid.pos", "grid.nss"},
      {"net", "net.pos", "net.nss"},
      {"run.1/net", "run.1/net.pos", "run.1/net.nss"},
      {"run.1/net.nss", "run.1/net.pos", "run.1/net.nss"},
      {"/a.b/c.d/net", "/a.b/c.d/net.pos", "/a.b/c.d/net.nss"},
      {"./net", "./net.pos", "./net.nss"},
      {"runs/.net", "runs/.net.pos", "runs/.net.nss"},
      {"a.tar.nss", "a.tar.pos", "a.tar.nss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.links);
    EXPECT_EQ(plexa::positionsBeside(c.links), c.positions);
    EXPECT_EQ(plexa::linksBeside(c.positions), c.back);
  }
  EXPECT_EQ(plexa::linksBeside("x/.pos"), "x/.pos.nss");
}

}  // namespace
