// Declared figures from the declaration to the file: what each node's updates leave in the
// registry, what the writer makes of it (read back by plexa-ctl's reader and by SQL), the
// refusal of a name declared with two kinds, and the seed's and the checksum's rules.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/pc/quil_state.h"
#include "platform/pc/results.h"
#include "platform/pc/results_run.h"
#include "tools/ctl_results.h"

namespace {

// The figure registry is global, so it is emptied before and after a test, and no figure of one
// test counts in the next.
class Results : public testing::Test {
 protected:
  void SetUp() override {
    results_reset();
    zir_set_time(0);
  }
  void TearDown() override { results_reset(); }

  // Updates without _for or _at in their name take the node and the time from the simulator's
  // current ones, so both are set here before an update.
  static void as(int node, int64_t time) {
    zir_make_current(static_cast<uint16_t>(node));
    zir_set_time(time);
  }
};

// Component and name are compared together, since two components may use the same name for
// different figures. Null means that no such figure is declared.
const results_figure_t* figure(const char* module, const char* name) {
  for (int i = 0; i < results_figure_count(); i++) {
    const results_figure_t& f = results_figures()[i];
    if (std::string(f.module) == module && std::string(f.name) == name) return &f;
  }
  return nullptr;
}

TEST_F(Results, UpdatesLandInTheSlotsOfTheirNode) {
  results_record(true);
  results_count_t sent = results_declare_count("RadioMac", "sent");
  results_count_t busy = results_declare_time("Radio", "tx_time");
  results_sample_t hops = results_declare_sample("Sense", "hops");
  results_vector_t latency = results_declare_vector("Sense", "latency");

  // Each update: as which node, at which time, and what.
  enum Op { COUNT, COUNT_FOR, TIME, SAMPLE, SAMPLE_FOR, POINT, POINT_FOR };
  // The first two rows add 1 and 4 for node 3, which makes 5. A _for row records for other and not
  // for the current node: COUNT_FOR runs as node 7 and adds 2 to node 1.
  const struct {
    Op op;
    int node;
    int64_t time;
    double value;
    int other;  // the node a _for update records for
  } updates[] = {
      {COUNT, 3, 0, 1, 0},      {COUNT, 3, 5, 4, 0},      {COUNT, 7, 9, 1, 0},   {COUNT_FOR, 7, 9, 2, 1},
      {TIME, 2, 10, 400, 0},    {TIME, 2, 11, 100, 0},    {SAMPLE, 0, 20, 3, 0}, {SAMPLE, 0, 21, 1, 0},
      {SAMPLE, 0, 22, 2, 0},    {SAMPLE_FOR, 0, 23, 5, 4}, {POINT, 0, 30, 0.5, 0}, {POINT_FOR, 0, 31, 0.25, 9},
      {POINT, 0, 31, 0.75, 0},
  };
  for (const auto& u : updates) {
    as(u.node, u.time);
    switch (u.op) {
      case COUNT: results_count(sent, static_cast<int64_t>(u.value)); break;
      case COUNT_FOR: results_count_for(sent, u.other, static_cast<int64_t>(u.value)); break;
      case TIME: results_count(busy, static_cast<int64_t>(u.value)); break;
      case SAMPLE: results_sample(hops, u.value); break;
      case SAMPLE_FOR: results_sample_for(hops, u.other, u.value); break;
      case POINT: results_vector(latency, u.value); break;
      case POINT_FOR: results_vector_for(latency, u.other, u.value); break;
    }
  }

  ASSERT_EQ(results_figure_count(), 4);
  const results_figure_t* s = figure("RadioMac", "sent");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, RESULTS_COUNT);
  EXPECT_EQ(s->counts[3], 5);
  EXPECT_EQ(s->counts[7], 1);
  EXPECT_EQ(s->counts[1], 2);
  EXPECT_EQ(s->counts[0], 0);
  EXPECT_EQ(figure("Radio", "tx_time")->counts[2], 500);

  const results_stat_t& h = figure("Sense", "hops")->stats[0];
  EXPECT_EQ(h.count, 3);
  EXPECT_EQ(h.sum, 6);
  // The samples 3, 1 and 2 leave the sum 6 and the sum of squares 9 + 1 + 4 = 14. With the count,
  // these give mean and deviation without keeping the samples.
  EXPECT_EQ(h.sqrsum, 14);
  EXPECT_EQ(h.min, 1);
  EXPECT_EQ(h.max, 3);
  EXPECT_EQ(figure("Sense", "hops")->stats[4].count, 1);
  EXPECT_EQ(figure("Sense", "hops")->stats[4].min, 5);

  const results_series_t& l0 = figure("Sense", "latency")->series[0];
  const results_series_t& l9 = figure("Sense", "latency")->series[9];
  ASSERT_EQ(l0.size, 2);
  ASSERT_EQ(l9.size, 1);
  EXPECT_EQ(l0.points[0].time, 30);
  EXPECT_EQ(l0.points[0].value, 0.5);
  EXPECT_EQ(l0.points[1].time, 31);
  EXPECT_EQ(l0.points[1].value, 0.75);
  EXPECT_EQ(l9.points[0].value, 0.25);
  // The order among all series: node 9's point came between node 0's two.
  EXPECT_LT(l0.points[0].order, l9.points[0].order);
  EXPECT_LT(l9.points[0].order, l0.points[1].order);
}

TEST_F(Results, ANameIsOneFigureOfOneKind) {
  results_record(true);
  results_count_t a = results_declare_count("RadioMac", "backoffs");
  results_count_t b = results_declare_count("RadioMac", "backoffs");
  // Declaring the same name and kind again gives the slots of the first handle, so two pieces of
  // code can count into one figure.
  EXPECT_EQ(a.slots, b.slots);
  EXPECT_NE(results_declare_count("RadioFrame", "backoffs").slots, a.slots);  // another component's
  EXPECT_EQ(results_figure_count(), 2);
  // results_declare answers a clash of kinds with null and adds nothing, where
  // results_declare_vector ends the run. A time clashes with a count too, although both are
  // updated through a results_count_t.
  EXPECT_EQ(results_declare(RESULTS_SAMPLE, "RadioMac", "backoffs"), nullptr);
  EXPECT_EQ(results_declare(RESULTS_TIME, "RadioMac", "backoffs"), nullptr);
  EXPECT_EQ(results_figure_count(), 2);
}

TEST_F(Results, ANameDeclaredWithAnotherKindRefusesTheRun) {
  results_declare_count("RadioMac", "backoffs");
  EXPECT_EXIT(results_declare_vector("RadioMac", "backoffs"), testing::ExitedWithCode(255),
              "^SIM: figure RadioMac backoffs is declared as a count and as a vector.\n$");
}

// A ratio divides two counts of its own component declared before it, the same two each time.
TEST_F(Results, ARatioOfAnythingButTwoCountsRefusesTheRun) {
  results_declare_count("Sense", "delivered");
  results_declare_count("Sense", "sampled");
  results_declare_time("Sense", "waited");
  results_declare_sample("Sense", "hops");
  results_declare_ratio("Sense", "delivery_ratio", "delivered", "sampled");
  results_declare_ratio("Sense", "delivery_ratio", "delivered", "sampled");  // the same figure again
  EXPECT_EQ(results_figure_count(), 5);
  const struct {
    const char* numerator;
    const char* denominator;
    const char* said;
  } cases[] = {
      {"delivered", "sent", "^SIM: figure Sense r is delivered over sent, which are not two counts of Sense declared "
                            "before it.\n$"},
      {"delivered", "hops", "^SIM: figure Sense r is delivered over hops, which are not"},
      {"delivered", "waited", "^SIM: figure Sense r is delivered over waited, which are not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.denominator);
    // EXPECT_EXIT runs the declaration in a child process, so the registry here stays as it was
    // and the name r is free again for the next case.
    EXPECT_EXIT(results_declare_ratio("Sense", "r", c.numerator, c.denominator), testing::ExitedWithCode(255), c.said);
  }
  EXPECT_EXIT(results_declare_ratio("Sense", "delivery_ratio", "sampled", "delivered"), testing::ExitedWithCode(255),
              "^SIM: figure Sense delivery_ratio is declared as delivered over sampled and as sampled over delivered.\n$");
  // The two counts belong to Sense. A ratio looks for its counts within its own component, so the
  // same names are refused under Radio.
  EXPECT_EXIT(results_declare_ratio("Radio", "r", "delivered", "sampled"), testing::ExitedWithCode(255),
              "^SIM: figure Radio r is delivered over sampled, which are not two counts of Radio");
}

TEST_F(Results, ARunThatRecordsNothingKeepsNothing) {
  // Recording was not turned on. The declarations still enter the registry, but no slots are
  // allocated for them, and the updates have nowhere to go.
  results_count_t c = results_declare_count("RadioMac", "backoffs");
  results_sample_t s = results_declare_sample("Sense", "hops");
  results_vector_t v = results_declare_vector("Sense", "latency");
  as(5, 100);
  results_count(c);
  results_sample(s, 1);
  results_vector(v, 1);
  ASSERT_EQ(results_figure_count(), 3);
  for (int i = 0; i < 3; i++) {
    const results_figure_t& f = results_figures()[i];
    EXPECT_EQ(f.counts, nullptr);
    EXPECT_EQ(f.stats, nullptr);
    EXPECT_EQ(f.series, nullptr);
  }
  // An update through a handle that was never declared is as harmless.
  results_count(results_count_t{});
  results_sample(results_sample_t{}, 2);
  results_vector(results_vector_t{}, 2);
}

TEST_F(Results, ASeriesKeepsItsLimitAndCountsTheRestOnce) {
  results_record(true);
  results_vector_t v = results_declare_vector("Sense", "latency");
  results_vector_t w = results_declare_vector("Sense", "hops");
  as(2, 7);
  testing::internal::CaptureStderr();
  // Both series go past the limit: latency drops the last 3 of this loop and then the -1, which
  // makes 4, and hops drops 1.
  for (int i = 0; i < RESULTS_VECTOR_LIMIT + 3; i++) results_vector(v, i);
  results_vector(v, -1);
  for (int i = 0; i < RESULTS_VECTOR_LIMIT + 1; i++) results_vector(w, i);
  const std::string said = testing::internal::GetCapturedStderr();
  const results_series_t& s = results_figures()[0].series[2];
  EXPECT_EQ(s.size, RESULTS_VECTOR_LIMIT);
  EXPECT_EQ(s.dropped, 4);
  // The points kept are the earliest: the last one has the value of the limit less one, not the -1
  // recorded at the end.
  EXPECT_EQ(s.points[RESULTS_VECTOR_LIMIT - 1].value, RESULTS_VECTOR_LIMIT - 1);
  EXPECT_EQ(results_figures()[1].series[2].dropped, 1);
  // Two series overflowed, but there is a single line, for the first of them; the dropped points
  // are still counted in each series.
  EXPECT_EQ(said,
            "SIM: results: the series latency of node[2].Sense keeps its first 1000000 points; later points are "
            "counted in the file, not kept.\n");
}

// The words of the table's row of a figure, one blank apart.
std::string rowOf(const std::string& table, const std::string& name) {
  // The line break and two blanks before the name and the blank after it pin the match to a whole
  // name, so latency does not find the row of latency:vector.
  size_t at = table.find("\n  " + name + " ");
  if (at == std::string::npos) return "";
  std::string line = table.substr(at + 1, table.find('\n', at + 1) - at - 1), words;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] != ' ' || (!words.empty() && words.back() != ' ')) words += line[i];
  }
  while (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

// The run written by the writer into a new temporary file, whose path it returns.
std::string written(const results_run_t& run) {
  // A writable array, because mkstemp puts the name it chose over the six X. It also creates the
  // file, so the writer is given the path of an existing empty one; the caller unlinks it.
  char path[] = "/tmp/plexa-results-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  char reason[256] = "";
  EXPECT_EQ(results_write_file(&run, path, reason, sizeof reason), 0) << reason;
  return path;
}

// Each row the query gives, its columns' text one blank apart (NULL for none).
std::vector<std::string> rowsOf(const char* path, const char* sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // The null test is needed because EXPECT_EQ reports a failed prepare and then lets the function
  // go on.
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(st); c++) {
      const unsigned char* text = sqlite3_column_text(st, c);
      row += (c ? " " : "") + std::string(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
    }
    rows.push_back(row);
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The writer's file, read back by plexa-ctl's reader and by plain SQL.
TEST_F(Results, TheFileHoldsWhatWasRecorded) {
  results_record(true);
  results_count_t sent = results_declare_count("RadioCount", "sent");
  results_count_t busy = results_declare_time("Radio", "tx_time");
  results_sample_t hops = results_declare_sample("Sense", "hops");
  results_vector_t latency = results_declare_vector("Sense", "latency");
  as(0, 4000000);
  results_count(sent, 3);
  results_count(busy, 2000000);
  results_sample(hops, 2);
  results_sample(hops, 4);
  results_vector(latency, 0.5);
  as(1, 8000001);
  results_count(sent, 1);
  results_vector(latency, 0.25);

  const results_attr_t attrs[] = {{"seed", "7"}, {"nodes", "3"}};
  // One tick is 25 units of 10^-8 s, that is 250 ns at 4,000,000 ticks a second. Node 0's time of
  // 4,000,000 ticks is therefore written as 100,000,000.
  const results_run_t run{"probe-1", 3, results_figures(), results_figure_count(), attrs, 2, TICKS_PER_SECOND, -8,
                          25};
  const std::string file = written(run);
  const char* path = file.c_str();

  const std::vector<ctl::RunResults> runs = ctl::readResults(path);
  ASSERT_EQ(runs.size(), 1u);
  const ctl::RunResults& r = runs[0];
  EXPECT_EQ(r.name, "probe-1");
  EXPECT_EQ(r.simtimeExp, -8);
  EXPECT_EQ(r.attr("seed"), "7");
  // Every node of the run has its row, of every figure: 3 scalars, 3, 3 statistics, 3 vectors.
  ASSERT_EQ(r.figures.size(), 12u);
  // The reader gives scalars, then statistics, then vectors, with a figure's nodes in order: 0 to
  // 2 are sent, 3 to 5 tx_time, 6 to 8 hops and 9 to 11 latency.
  const ctl::ResultFigure& s0 = r.figures[0];
  EXPECT_EQ(s0.component, "RadioCount");
  EXPECT_EQ(s0.node, 0);
  EXPECT_EQ(s0.value, 3);
  EXPECT_EQ(r.figures[1].value, 1);
  EXPECT_EQ(r.figures[2].value, 0);
  EXPECT_EQ(r.figures[3].name, "tx_time");
  EXPECT_EQ(r.figures[3].unit, "s");
  EXPECT_EQ(r.figures[3].value, 0.5);  // 2,000,000 ticks
  const ctl::ResultFigure& h0 = r.figures[6];
  EXPECT_EQ(h0.kind, ctl::ResultFigure::statistic);
  EXPECT_EQ(h0.count, 2);
  EXPECT_EQ(h0.sum, 6);
  EXPECT_EQ(h0.min, 2);
  EXPECT_EQ(h0.max, 4);
  // Node 1 took no sample. Its row is there with count 0, and its minimum is absent, not 0.
  EXPECT_EQ(r.figures[7].count, 0);
  EXPECT_FALSE(r.figures[7].min);
  const ctl::ResultFigure& v1 = r.figures[10];
  EXPECT_EQ(v1.kind, ctl::ResultFigure::vector);
  EXPECT_EQ(v1.node, 1);
  EXPECT_EQ(v1.count, 1);
  EXPECT_EQ(v1.first, 8000001 * 25);

  // The raw rows: the node in a column of its own, times in units of 10^-8 s, points in order.
  EXPECT_EQ(rowsOf(path, "SELECT v.moduleName, v.node, d.eventNumber, d.simtimeRaw, d.value FROM vectorData d JOIN vector "
                         "v USING (vectorId) ORDER BY d.eventNumber"),
            (std::vector<std::string>{"node[0].Sense 0 1 100000000 0.5", "node[1].Sense 1 2 200000025 0.25"}));

  // The tables for people: the network's total, the mean, and the extremes with their nodes.
  const std::string table = ctl::resultsTable(r);
  // The counts 3, 1 and 0 add up to 4, which over three nodes is 1.33333; the least is node 2's
  // and the most node 0's. For tx_time nodes 1 and 2 tie at 0, and the lower number is shown.
  EXPECT_EQ(rowOf(table, "sent"), "sent 4 1.33333 0 (2) 3 (0)") << table;
  EXPECT_EQ(rowOf(table, "tx_time"), "tx_time (s) 0.5 0.166667 0 (1) 0.5 (0)") << table;
  // The deviation is that of a sample, divided by n - 1: for 2 and 4 it is sqrt((1 + 1) / 1).
  EXPECT_EQ(rowOf(table, "hops"), "hops 2 3 1.41421 2 (0) 4 (0)") << table;
  EXPECT_EQ(rowOf(table, "latency"), "latency 2 2 0 0:0:1.00000000 0:0:2.00000025") << table;
  // A figure of the whole network, as a row without a node, shows as its value.
  sqlite3* db = nullptr;
  // Opened for writing to add a row by hand, as this run declared no network figure. The file is
  // then read again, because r holds what was read before.
  ASSERT_EQ(sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO scalar (runId, moduleName, scalarName, scalarValue, node) "
                         "VALUES (1, 'Network', 'lifetime_first_node', 1234.5, NULL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::string withNetwork = ctl::resultsTable(ctl::readResults(path).at(0));
  EXPECT_NE(withNetwork.find("\nNetwork "), std::string::npos) << withNetwork;
  EXPECT_EQ(rowOf(withNetwork, "lifetime_first_node"), "lifetime_first_node 1234.5") << withNetwork;

  const std::string csv = ctl::resultsCsv(r);
  // Twelve line breaks for twelve figures: one line for each, and no heading line.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 12);
  EXPECT_NE(csv.find("probe-1,Radio,0,tx_time,scalar,s,0.5,,,,,,,\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("probe-1,Sense,0,hops,statistic,,,2,6,3,1.4142135623730951,2,4,\n"), std::string::npos) << csv;
  unlink(path);
}

// A value is set, not bumped, and one never set is NULL; a network figure is one row without
// a node; units go beside every row; what a component fills in at the end is filled before
// the writer runs.
TEST_F(Results, ValuesAndNetworkFiguresWithTheirUnits) {
  results_record(true);
  // Static because the functions given to results_at_end capture nothing. A static outlives the
  // test, hence the clear before filled is used.
  static results_value_t energy;
  static results_network_t lifetime;
  static std::vector<int> filled;
  filled.clear();
  energy = results_declare_value("Energy", "energy_total", "mJ");
  lifetime = results_declare_network("Energy", "lifetime_first_node", "s");
  results_vector_t series = results_declare_vector("Energy", "energy_total_series", "mJ");
  results_sample_t hops = results_declare_sample("Sense", "hops", "hops");
  results_at_end([] {
    filled.push_back(1);
    results_set_for(energy, 0, 2.5);
    results_set_for(energy, 0, 12.5);  // the last one set is written
    // Node 2 is set to 0 and node 1 is not set, which the checks below tell apart: 0 against NULL,
    // which the reader gives as NaN.
    results_set_for(energy, 2, 0);
    results_set(lifetime, 86400.5);
  });
  results_at_end([] { filled.push_back(2); });
  as(1, 4000000);
  // The _at form is given node and time. Its 40,000,000 differs from the current 4,000,000, so the
  // check of the first point's time can tell which of the two was stored.
  results_vector_at(series, 1, 40000000, 7.25);
  results_sample(hops, 3);
  // This has to come before written(): the functions registered above run here, in the order they
  // were registered, and set the values that the writer then reads.
  results_fill_at_end();
  EXPECT_EQ(filled, (std::vector<int>{1, 2}));

  const results_run_t run{"probe-2", 3, results_figures(), results_figure_count(), nullptr, 0, TICKS_PER_SECOND, -8, 25};
  const std::string file = written(run);
  const char* path = file.c_str();

  const ctl::RunResults r = ctl::readResults(path).at(0);
  // Three rows of values, one of the network, three statistics and three vectors. So index 3 is
  // the lifetime, 4 to 6 are hops and 7 to 9 the series, node 1's at 8.
  ASSERT_EQ(r.figures.size(), 3u + 1u + 3u + 3u);
  for (int n = 0; n < 3; n++) {
    EXPECT_EQ(r.figures[n].name, "energy_total");
    EXPECT_EQ(r.figures[n].node, n);
    EXPECT_EQ(r.figures[n].unit, "mJ");
  }
  EXPECT_EQ(r.figures[0].value, 12.5);
  EXPECT_TRUE(std::isnan(r.figures[1].value)) << "never set";
  EXPECT_EQ(r.figures[2].value, 0);
  const ctl::ResultFigure& l = r.figures[3];
  EXPECT_EQ(l.component, "Energy");
  EXPECT_FALSE(l.node);
  EXPECT_EQ(l.unit, "s");
  EXPECT_EQ(l.value, 86400.5);
  EXPECT_EQ(r.figures[4].unit, "hops");
  const ctl::ResultFigure& v1 = r.figures[8];
  EXPECT_EQ(v1.unit, "mJ");
  EXPECT_EQ(v1.node, 1);
  EXPECT_EQ(v1.first, 40000000 * 25) << "the point's own time, not the current one";

  EXPECT_EQ(rowsOf(path, "SELECT moduleName, node IS NULL, scalarValue IS NULL FROM scalar ORDER BY scalarId"),
            (std::vector<std::string>{"node[0].Energy 0 0", "node[1].Energy 0 1", "node[2].Energy 0 0", "Energy 1 0"}));

  const std::string table = ctl::resultsTable(r);
  // The mean is over the two nodes that have a value, (12.5 + 0) / 2 = 6.25; node 1 is left out,
  // not taken as 0.
  EXPECT_EQ(rowOf(table, "energy_total"), "energy_total (mJ) 12.5 6.25 0 (2) 12.5 (0)") << table;
  EXPECT_EQ(rowOf(table, "lifetime_first_node"), "lifetime_first_node (s) 86400.5") << table;
  unlink(path);
}

// A ratio is each node's own (none where its denominator is 0) and, in plexa-ctl's table, the
// network's: the sum over the sum, which the mean of the nodes' ratios is not. A sample's and a
// series' unit go with them.
TEST_F(Results, ARatioIsEachNodesAndTheNetworks) {
  results_record(true);
  results_count_t delivered = results_declare_count("Sense", "delivered");
  results_count_t sampled = results_declare_count("Sense", "sampled");
  results_declare_ratio("Sense", "delivery_ratio", "delivered", "sampled");
  results_sample_t latency = results_declare_sample("Sense", "latency", "s");
  results_vector_t series = results_declare_vector("Sense", "latency:vector", "s");
  // Three cases: 1 of 2 gives 0.5, 0 of 0 gives no ratio, and 6 of 6 gives 1.
  const struct { int node; int64_t sampled, delivered; } nodes[] = {{0, 2, 1}, {1, 0, 0}, {2, 6, 6}};
  for (const auto& n : nodes) {
    as(n.node, 100);
    results_count(sampled, n.sampled);
    results_count_for(delivered, n.node, n.delivered);
  }
  // The loop leaves node 2 current at time 100, so the sample and the point are both node 2's. 100
  // ticks of 25 units are 2500 units of 10^-8 s, the 0.00002500 in the table below.
  results_sample(latency, 0.25);
  results_vector(series, 0.25);
  const results_run_t run{"probe-3", 3, results_figures(), results_figure_count(), nullptr, 0, TICKS_PER_SECOND, -8, 25};
  const std::string file = written(run);
  const char* path = file.c_str();

  EXPECT_EQ(rowsOf(path, "SELECT s.node, s.scalarValue, group_concat(a.attrName || '=' || a.attrValue, ' ') FROM scalar "
                         "s JOIN scalarAttr a USING (scalarId) WHERE s.scalarName = 'delivery_ratio' GROUP BY "
                         "s.scalarId ORDER BY s.node"),
            (std::vector<std::string>{"0 0.5 numerator=delivered denominator=sampled",
                                      "1 NULL numerator=delivered denominator=sampled",
                                      "2 1.0 numerator=delivered denominator=sampled"}));

  const ctl::RunResults r = ctl::readResults(path).at(0);
  const std::string table = ctl::resultsTable(r);
  // The network's ratio is (1 + 0 + 6) / (2 + 0 + 6) = 0.875. The mean of the nodes' ratios is
  // (0.5 + 1) / 2 = 0.75, without node 1.
  EXPECT_EQ(rowOf(table, "delivery_ratio"), "delivery_ratio (delivered / sampled) 0.875 0.75 0.5 (0) 1 (2)") << table;
  EXPECT_EQ(rowOf(table, "latency"), "latency (s) 1 0.25 0.25 (2) 0.25 (2)") << table;
  EXPECT_EQ(rowOf(table, "latency:vector"), "latency:vector (s) 1 1 0 0:0:0.00002500 0:0:0.00002500") << table;
  const std::string csv = ctl::resultsCsv(r);
  // A ratio that does not exist is an empty cell, where a 0 would read as nothing delivered.
  EXPECT_NE(csv.find("probe-3,Sense,1,delivery_ratio,scalar,,,,,,,,,\n"), std::string::npos) << csv;
  unlink(path);
}

TEST(ResultsRun, SeedText) {
  // A seed is decimal digits alone, from 1 to 4294967295. So 007 is 7, 4294967296 is one too many,
  // and the twenty nines do not even fit 64 bits. Signs, blanks and letters are refused.
  const struct {
    const char* text;
    int rc;
    unsigned seed;
  } cases[] = {{"1", 0, 1},    {"7", 0, 7},     {"007", 0, 7},  {"4294967295", 0, 4294967295u},
               {"0", -1, 0},   {"4294967296", -1, 0}, {"99999999999999999999", -1, 0}, {"", -1, 0},
               {"abc", -1, 0}, {"-1", -1, 0},   {"+1", -1, 0},  {" 5", -1, 0}, {"5 ", -1, 0}, {"5x", -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // This start value shows that a refused text leaves the caller's seed as it was.
    unsigned seed = 12345;
    EXPECT_EQ(results_parse_seed(c.text, &seed), c.rc);
    EXPECT_EQ(seed, c.rc == 0 ? c.seed : 12345u);
  }
}

// The checksum POSIX cksum prints, which a user can check a connectivity file against.
TEST(ResultsRun, CksumOfKnownTexts) {
  // cksum feeds the length in after the data, which sets its sums apart from a plain CRC of the
  // same bytes. An empty text gives the complement of 0, 4294967295.
  const struct {
    std::string text;
    uint32_t crc;
  } cases[] = {{"", 4294967295u}, {"123456789", 930766865u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(results_cksum(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size()), c.crc);
  }
  char path[] = "/tmp/plexa-cksum-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "123456789", 9), 9);
  close(fd);
  uint32_t crc = 0;
  int64_t length = 0;
  // The file form has to give the same sum as the buffer form, and the length with it. Once the
  // file is gone, the same call returns -1.
  ASSERT_EQ(results_cksum_file(path, &crc, &length), 0);
  EXPECT_EQ(crc, 930766865u);
  EXPECT_EQ(length, 9);
  unlink(path);
  EXPECT_EQ(results_cksum_file(path, &crc, &length), -1);
}

}  // namespace
