// plexa-topo's placements and radio models, checked by reading what it writes back through
// the simulator's own lossy model: a link the tool means but the reader does not take (an
// exponent, a stray byte, a missing line feed) shows up as a missing neighbour here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pc/rfm_model.h"
#include "tests/support/capture.h"
#include "tools/ctl_common.h"
#include "tools/topo.h"
#include "types/dbg.h"

namespace {

using Neighbours = std::map<int, std::map<int, double>>;  // sender -> receiver -> probability

class Topo : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plexa-topo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/topo.nss";
    reset();
  }
  void TearDown() override {
    std::remove(path.c_str());
    rmdir(dir.c_str());
    reset();
    lossyFileName = "lossy.nss";
  }
  static void reset() {
    radio_connectivity.fill(nullptr);
    radio_active.fill(0);
    radio_heard.fill(0);
    radio_idle_state.fill(false);
    transmitting.fill(0);
    free_list = nullptr;
    num_free_links = 0;
    zir_state.num_nodes = 4;
    zir_set_current_node(0);
    dbg_modes = DBG_ALL;
  }

  // Writes `text` as a connectivity file, builds the lossy model from it and returns every
  // link the model holds; the reader's messages go to `said`.
  Neighbours readBack(const std::string& text, std::string* said = nullptr) {
    reset();
    topo::writeFilesWhole({{path, text}});
    rfm_model* rfm = create_lossy_model(path.c_str());
    std::string out = capture_stdout([&] { rfm->init(); });
    if (said != nullptr) *said = out;
    Neighbours n;
    for (int i = 0; i < ZIRNODES; i++) {
      for (link_t* l = rfm->neighbors(i); l != nullptr; l = l->next_link) {
        EXPECT_EQ(n[i].count(l->mote), 0u) << "link " << i << ">" << l->mote << " twice";
        n[i][l->mote] = l->data;
      }
    }
    return n;
  }

  static std::string fileOf(const std::vector<plexa::NodePosition>& p, const topo::Radio& r) {
    std::ostringstream out;
    plexa::writeLinks(out, topo::connect(p, r));
    return out.str();
  }

  std::string dir, path;
};

topo::Radio disk(double range, double loss = 0) { return {topo::Model::disk, range, loss, 3, 0.1}; }
topo::Radio distance(double range, double exponent = 3, double maxLoss = 0.1) {
  return {topo::Model::distance, range, 0, exponent, maxLoss};
}

// Every node in `hears` hears each of its list with probability `p`, and nothing else.
Neighbours uniform(const std::map<int, std::vector<int>>& hears, double p) {
  Neighbours n;
  for (const auto& [from, tos] : hears) {
    for (int to : tos) n[from][to] = p;
  }
  return n;
}

void expectSame(const Neighbours& got, const Neighbours& want) {
  std::set<int> senders;
  for (const auto& [k, v] : got) senders.insert(k);
  for (const auto& [k, v] : want) senders.insert(k);
  for (int s : senders) {
    SCOPED_TRACE("sender " + std::to_string(s));
    auto g = got.count(s) ? got.at(s) : std::map<int, double>{};
    auto w = want.count(s) ? want.at(s) : std::map<int, double>{};
    std::set<int> gk, wk;
    for (const auto& [k, v] : g) gk.insert(k);
    for (const auto& [k, v] : w) wk.insert(k);
    ASSERT_EQ(gk, wk);
    for (const auto& [to, p] : w) EXPECT_NEAR(g.at(to), p, 1e-9) << "link to " << to;
  }
}

TEST_F(Topo, PlacementsAndModelsGiveTheHandComputedNeighbours) {
  const struct {
    const char* what;
    std::vector<plexa::NodePosition> positions;
    topo::Radio radio;
    Neighbours want;
  } cases[] = {
      {"line of 5, neighbours only", topo::placeLine(5, 10), disk(10),
       uniform({{0, {1}}, {1, {0, 2}}, {2, {1, 3}}, {3, {2, 4}}, {4, {3}}}, 0)},
      {"line of 4, two hops, lossy", topo::placeLine(4, 10), disk(25, 0.25),
       uniform({{0, {1, 2}}, {1, {0, 2, 3}}, {2, {0, 1, 3}}, {3, {1, 2}}}, 0.25)},
      // 3 * 0.1 - 0.2 is 0.10000000000000003: a range of 0.1 must still reach node 3.
      {"a spacing that binary cannot hold", topo::placeLine(4, 0.1), disk(0.1),
       uniform({{0, {1}}, {1, {0, 2}}, {2, {1, 3}}, {3, {2}}}, 0)},
      {"grid 3x2, four neighbours", topo::placeGrid(3, 2, 10), disk(10),
       uniform({{0, {1, 3}}, {1, {0, 2, 4}}, {2, {1, 5}}, {3, {0, 4}}, {4, {1, 3, 5}}, {5, {2, 4}}}, 0)},
      {"grid 3x3, eight neighbours", topo::placeGrid(3, 3, 10), disk(15),
       uniform({{0, {1, 3, 4}},
                {1, {0, 2, 3, 4, 5}},
                {2, {1, 4, 5}},
                {3, {0, 1, 4, 6, 7}},
                {4, {0, 1, 2, 3, 5, 6, 7, 8}},
                {5, {1, 2, 4, 7, 8}},
                {6, {3, 4, 7}},
                {7, {3, 4, 5, 6, 8}},
                {8, {4, 5, 7}}},
               0)},
      {"range shorter than the spacing", topo::placeGrid(2, 2, 10), disk(9.99), {}},
      // p(d) = 0.5 * 0.002^((R/d)^E): 0.001 at d = R; 0.5 * 0.002^(1/8) = 0.2299316 at 2R.
      {"distance, line, far link just under the maximum", topo::placeLine(3, 10), distance(10, 3, 0.23),
       {{0, {{1, 0.001}, {2, 0.229931649}}}, {1, {{0, 0.001}, {2, 0.001}}}, {2, {{0, 0.229931649}, {1, 0.001}}}}},
      {"distance, line, far link over the maximum", topo::placeLine(3, 10), distance(10, 3, 0.2299),
       uniform({{0, {1}}, {1, {0, 2}}, {2, {1}}}, 0.001)},
      // (12/10)^3 = 1.728: 1.0843e-5, written without an exponent; the diagonal 0.0112218.
      {"distance, grid, small probabilities", topo::placeGrid(2, 2, 10), distance(12),
       {{0, {{1, 0.000010843}, {2, 0.000010843}, {3, 0.011221750}}},
        {1, {{0, 0.000010843}, {3, 0.000010843}, {2, 0.011221750}}},
        {2, {{0, 0.000010843}, {3, 0.000010843}, {1, 0.011221750}}},
        {3, {{1, 0.000010843}, {2, 0.000010843}, {0, 0.011221750}}}}},
      // (10/5)^2 = 4: 8e-12, below the nine decimals, is a perfect link.
      {"distance, exponent 2, near", topo::placeLine(2, 5), distance(10, 2), uniform({{0, {1}}, {1, {0}}}, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string said;
    std::string text = fileOf(c.positions, c.radio);
    Neighbours got = readBack(text, &said);
    expectSame(got, c.want);
    EXPECT_EQ(said, "Initializing lossy model from " + path + ".\n0: RFM connectivity graph constructed.\n");
  }
}

// The largest network the simulator takes, with probabilities of every length: each line of
// the file becomes a link, node 999's included.
TEST_F(Topo, ThousandNodesAreReadWhole) {
  auto links = topo::connect(topo::placeGrid(40, 25, 10), distance(15, 3, 0.5));
  std::ostringstream out;
  plexa::writeLinks(out, links);
  std::string said;
  Neighbours got = readBack(out.str(), &said);
  size_t read = 0;
  for (const auto& [from, tos] : got) read += tos.size();
  EXPECT_EQ(read, links.size());
  EXPECT_GT(links.size(), 20000u);
  ASSERT_TRUE(got.count(999) && got[999].count(998));
  EXPECT_NEAR(got[999][998], links.rbegin()->second, 1e-9);
  EXPECT_EQ(said.find("ERROR"), std::string::npos) << said;
}

// Positions that are read back from the positions file give the same links again, and the
// square is the one its seed names.
TEST_F(Topo, RandomSquareRepeatsWithItsSeedAndItsPositionsFileGivesItsLinks) {
  const double side = 100, range = 25;
  auto a = topo::placeRandom(60, side, 7);
  auto b = topo::placeRandom(60, side, 7);
  auto c = topo::placeRandom(60, side, 8);
  ASSERT_EQ(a.size(), 60u);
  std::mt19937_64 engine(7);
  EXPECT_DOUBLE_EQ(a[0].x, std::round(double(engine() >> 11) * 0x1p-53 * side * 1000) / 1000);
  EXPECT_DOUBLE_EQ(a[0].y, std::round(double(engine() >> 11) * 0x1p-53 * side * 1000) / 1000);
  int differ = 0;
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i].x, b[i].x);
    EXPECT_EQ(a[i].y, b[i].y);
    differ += a[i].x != c[i].x;
    for (double v : {a[i].x, a[i].y}) {
      EXPECT_GE(v, 0);
      EXPECT_LE(v, side);
    }
  }
  EXPECT_GT(differ, 50);

  std::ostringstream pos;
  plexa::writePositions(pos, a);
  topo::writeFilesWhole({{dir + "/topo.pos", pos.str()}});
  std::vector<plexa::NodePosition> parsed;
  std::string error;
  bool read = plexa::readPositions(dir + "/topo.pos", parsed, error);
  std::remove((dir + "/topo.pos").c_str());
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(parsed.size(), a.size());

  Neighbours want;
  for (int i = 0; i < 60; i++) {
    for (int j = 0; j < 60; j++) {
      if (i != j && std::hypot(parsed[i].x - parsed[j].x, parsed[i].y - parsed[j].y) <= range) want[i][j] = 0;
    }
  }
  size_t pairs = 0;
  for (const auto& [from, tos] : want) pairs += tos.size();
  EXPECT_GT(pairs, 60u);         // not a square of strangers
  EXPECT_LT(pairs, 60u * 59 / 2);  // nor one cell
  expectSame(readBack(fileOf(a, disk(range))), want);
}

// A grid takes up to the node limit, however its sides multiply: in a 65,534-node build two
// sides of 65,534 make more nodes than an int holds.
TEST(TopoArguments, GridsUpToTheNodeLimit) {
  EXPECT_EQ(topo::parseGrid("40x25", 1000), (std::pair{40, 25}));
  EXPECT_EQ(topo::parseGrid("1X1000", 1000), (std::pair{1, 1000}));
  EXPECT_EQ(topo::parseGrid(std::to_string(ZIRNODES) + "x1"), (std::pair{ZIRNODES, 1}));  // this build's limit
  const struct {
    const char* grid;
    int limit;
    const char* message;
  } refused[] = {
      {"41x25", 1000, "grid 41x25 has 1025 nodes, more than 1000"},
      {"40x26", 1000, "grid 40x26 has 1040 nodes, more than 1000"},
      {"256x256", 65534, "grid 256x256 has 65536 nodes, more than 65534"},
      {"65534x65534", 65534, "grid 65534x65534 has 4294705156 nodes, more than 65534"},
      {"65535x1", 65534, "grid width \"65535\" is out of range: 1 to 65534"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.grid);
    try {
      topo::parseGrid(c.grid, c.limit);
      ADD_FAILURE() << "accepted";
    } catch (const ctl::UsageError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The largest spacing a placement takes keeps every coordinate finite; a distance past the
// largest double is beyond every range, in both models.
TEST(TopoArguments, FarApartIsNeverLinked) {
  auto line = topo::placeLine(10, topo::largestFactor(9));
  EXPECT_TRUE(std::isfinite(line.back().x));
  EXPECT_FALSE(std::isfinite(std::nextafter(topo::largestFactor(9), INFINITY) * 9));
  EXPECT_TRUE(std::isfinite(topo::placeRandom(50, topo::largestFactor(1000), 1).back().y));
  for (double far : {INFINITY, NAN}) {
    EXPECT_FALSE(topo::linkLoss(far, disk(DBL_MAX))) << far;
    EXPECT_FALSE(topo::linkLoss(far, distance(DBL_MAX, 3, 0.5))) << far;
  }
  // Two steps of the largest spacing apart: a diagonal past the largest double.
  EXPECT_EQ(topo::connect(topo::placeGrid(2, 2, 1.7e308), disk(DBL_MAX)).size(), 8u);
}

// The sample topologies in examples/ are what plexa-topo writes for the commands that
// examples/README.md gives, and the simulator reads every line of them.
TEST_F(Topo, ExamplesAreTheToolsOutput) {
  const std::string examples = std::string(PLEXA_SOURCE_DIR) + "/examples/";
  const struct {
    const char* name;
    std::vector<plexa::NodePosition> positions;
    topo::Radio radio;
    size_t links;
  } cases[] = {
      {"line5", topo::placeLine(5, 10), disk(10), 8},
      {"grid10x10", topo::placeGrid(10, 10, 10), disk(15), 684},
  };
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    EXPECT_TRUE(f.good()) << p;
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string nss = slurp(examples + c.name + ".nss");
    EXPECT_EQ(nss, fileOf(c.positions, c.radio));
    std::ostringstream pos;
    plexa::writePositions(pos, c.positions);
    EXPECT_EQ(slurp(examples + c.name + ".pos"), pos.str());
    Neighbours got = readBack(nss);
    size_t read = 0;
    for (const auto& [from, tos] : got) read += tos.size();
    EXPECT_EQ(read, c.links);
  }
}

}  // namespace
