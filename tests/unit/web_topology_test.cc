// The network view's files: the connectivity file read as the simulator reads it (the same
// entries, stopping where it stops), and positions as the topology tool writes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "web/topology.h"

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

using Links = std::map<std::pair<uint16_t, uint16_t>, double>;

TEST_F(TopologyFiles, LinksAreTheEntriesTheSimulatorReads) {
  const struct {
    const char* text;
    Links links;
    int stopped_at;
  } cases[] = {
      {"0:1:0.0\n1:0 0.25\n", {{{0, 1}, 0.0}, {{1, 0}, 0.25}}, 0},
      {"\n\n0:1 0.5\n\t 1:0 0.5\n", {{{0, 1}, 0.5}, {{1, 0}, 0.5}}, 0},
      {":1 0.5\n1::0.25\n", {{{0, 1}, 0.5}, {{1, 0}, 0.25}}, 0},      // empty fields read as node 0
      {"0:1 0.5\n2 :1 0.5\n3:1 0.1\n", {{{0, 1}, 0.5}}, 2},          // a space before the colon
      {"0:1  0.5\n", {}, 1},                                         // two separators
      {"0:1 0.5\n1:0 0.5", {{{0, 1}, 0.5}}, 2},                      // no final line feed
      {"0:1 0.5\r\n1:0 0.5\n", {}, 1},                               // a carriage return
      {"0:1 0.5\n0:1 0.75\n", {{{0, 1}, 0.75}}, 0},                  // the later one, as set-link changes it
      {"2:2 0.5\n1:0 1.2.3\n", {{{1, 0}, 1.2}}, 0},                  // to itself: skipped; the longest number
      {"0:1 -0.5\n", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Links links;
    int stopped_at = -1;
    std::string error;
    ASSERT_TRUE(web::read_links(write("l.nss", c.text), links, stopped_at, error)) << error;
    EXPECT_EQ(links, c.links);
    EXPECT_EQ(stopped_at, c.stopped_at);
  }
}

TEST_F(TopologyFiles, PositionsInNodeOrderWhateverTheLines) {
  std::vector<web::NodePosition> got;
  std::string error;
  ASSERT_TRUE(web::read_positions(write("p.pos", "2 -1.5 3e2\r\n\n0 0 0\n  1\t10.25 0.001\n"), got, error)) << error;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ((std::tuple{got[0].node, got[0].x, got[0].y}), (std::tuple{uint16_t{0}, 0.0, 0.0}));
  EXPECT_EQ((std::tuple{got[1].node, got[1].x, got[1].y}), (std::tuple{uint16_t{1}, 10.25, 0.001}));
  EXPECT_EQ((std::tuple{got[2].node, got[2].x, got[2].y}), (std::tuple{uint16_t{2}, -1.5, 300.0}));
}

TEST(Topology, TheConnectivityFileBesidePositions) {
  EXPECT_EQ(web::links_beside("grid.pos"), "grid.nss");
  EXPECT_EQ(web::links_beside("/tmp/a.b/net"), "/tmp/a.b/net.nss");
  EXPECT_EQ(web::links_beside("x/.pos"), "x/.pos.nss");
}

}  // namespace
