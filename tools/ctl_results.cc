// `plexa-ctl results`.
#include "tools/ctl_results.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "client/plexa/client.h"
#include "platform/pc/results_file.h"
#include "tools/ctl_common.h"
#include "tools/ctl_record.h"

namespace ctl {

namespace {

// The file, opened for reading only, closed on every way out.
class Database {
 public:
  explicit Database(const std::string& path) : path_(path) {
    // Looked at before SQLite is asked, so that a missing or unreachable path is reported with the
    // system's own reason.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw UsageError(path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw UsageError(path + ": a folder, not a results file");
    // SQLite opens lazily: a file of some other format usually passes here and fails at the first
    // statement, where each() calls fail() too. Read-only mode also means that no file is ever
    // created.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail();
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Reads the connection's latest error, so call it before any other SQLite call on db_ can
  // replace the message.
  [[noreturn]] void fail() const { throw UsageError(path_ + ": not a PLEXA results file (" + sqlite3_errmsg(db_) + ")"); }

  // Runs `sql` with the integer parameters, calling `row` for each row.
  template <class Row>
  void each(const char* sql, std::initializer_list<int64_t> params, Row row) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) fail();
    int i = 1;
    // SQLite counts parameters from 1, but the columns that `row` reads from 0.
    for (int64_t p : params) sqlite3_bind_int64(st, i++, p);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
    // Done before rc is looked at, so the statement is released after a failed step as well.
    // Finalizing reports that same failure again, so fail() still finds its message.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) fail();
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// SQL NULL becomes "", which is how an absent attribute arrives from the subqueries in
// readResults. The copy is needed because SQLite's pointer lasts only until the next step or
// finalize.
std::string text(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t == nullptr ? "" : reinterpret_cast<const char*>(t);
}
// The type is asked first because sqlite3_column_double turns NULL into 0.0, and a value never set
// must stay distinct from a measured zero.
std::optional<double> real(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(st, i);
}
// As in real(): without the type check a NULL node would read as node 0.
std::optional<int64_t> integer(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(st, i);
}

// "node[17].RadioMac" is component RadioMac of node 17; a module without that prefix is one
// of the whole network.
void splitModule(const std::string& module, ResultFigure& f) {
  int node = 0;
  // For "node[17].RadioMac" the "]." is found at 7, the digits are characters 5 and 6, and the
  // component starts at 9. The number must fill the brackets exactly: "node[1x].A" stops at the x
  // and is kept whole as a component. The parsed number is only a test of the form; figureOf takes
  // the node from its own column.
  if (module.rfind("node[", 0) == 0) {
    const size_t close = module.find("].", 5);
    const char* begin = module.data() + 5;
    const char* end = module.data() + (close == std::string::npos ? 5 : close);
    if (close != std::string::npos && std::from_chars(begin, end, node).ptr == end) {
      f.component = module.substr(close + 2);
      return;
    }
  }
  f.component = module;
}

// Shortest text that reads back as the same double; whole numbers without a point.
std::string number(double v) {
  // NaN stands for "no value" throughout these figures, and in CSV that is an empty cell.
  if (std::isnan(v)) return "";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero, so the end has to come from r.ptr.
  return std::string(buf, r.ptr);
}

// For people: a whole number in full, any other to six significant digits.
std::string shortNumber(double v) {
  char buf[64];
  // 1234567 prints in full, 1234567.5 as 1.23457e+06. The bound of 1e15 keeps huge whole numbers,
  // and infinities, out of the "%.0f" form, which would print hundreds of digits for the largest
  // doubles.
  std::snprintf(buf, sizeof buf, v == std::trunc(v) && std::fabs(v) < 1e15 ? "%.0f" : "%.6g", v);
  return buf;
}

// Sample deviation from running sums alone. For the samples 1, 2 and 3: sum 6, sqrsum 14, variance
// (14 - 36 / 3) / 2 = 1.
double stddevOf(int64_t count, double sum, double sqrsum) {
  // With one sample the divisor n - 1 would be 0; the callers show NaN as an empty cell.
  if (count < 2) return NAN;
  const double n = static_cast<double>(count);
  const double variance = (sqrsum - sum * sum / n) / (n - 1);
  // When the samples are nearly equal, rounding can leave the difference slightly below zero, and
  // its square root would be NaN.
  return std::sqrt(variance > 0 ? variance : 0);
}

// A raw time in units of 10^exp seconds, as the simulator writes times when they are
// hundred-millionths; in seconds otherwise.
std::string timeText(int64_t raw, int exp) {
  // One raw unit is 10 ns here, so 25 of them make the 250 ns step that plexa::timeText counts in.
  // A raw 1003 is step 40 with 3 left over, and the "+" marks that the time lies a little after
  // the one printed. With exp -3, a raw 1500 gives "1.5 s" instead.
  if (exp == -8 && raw >= 0) return plexa::timeText(raw / 25) + (raw % 25 == 0 ? "" : "+");
  return shortNumber(static_cast<double>(raw) * std::pow(10.0, exp)) + " s";
}

// What every row of a figure has: its module (column 0), name (1), node and unit.
ResultFigure figureOf(sqlite3_stmt* st, ResultFigure::Kind kind, int nodeColumn, int unitColumn) {
  // The three queries of readResults agree on columns 0 and 1 only, so each passes the places of
  // its node and unit. A NULL node leaves f.node empty, which marks a figure of the whole network.
  ResultFigure f;
  splitModule(text(st, 0), f);
  f.name = text(st, 1);
  f.kind = kind;
  if (auto n = integer(st, nodeColumn)) f.node = static_cast<int>(*n);
  f.unit = text(st, unitColumn);
  return f;
}

std::string label(const ResultFigure& f) { return f.unit.empty() ? f.name : f.name + " (" + f.unit + ")"; }

using Rows = std::vector<std::vector<std::string>>;

// The widths of the columns that hold these rows.
void widen(std::vector<size_t>& width, const Rows& rows) {
  // Only ever grows the widths, so calling it for several tables in turn gives widths that fit
  // them all. Rows may differ in length.
  for (const auto& r : rows) {
    if (width.size() < r.size()) width.resize(r.size());
    for (size_t i = 0; i < r.size(); i++) width[i] = std::max(width[i], r[i].size());
  }
}

// Rows of cells, the first column left-aligned and the others right-aligned, two blanks apart.
std::string layOut(const Rows& rows, const std::vector<size_t>& width) {
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); i++) {
      // The widths must have been through widen() with these very rows: the subtraction is
      // unsigned and would wrap for a cell wider than its column.
      const std::string pad(width[i] - r[i].size(), ' ');
      line += i == 0 ? r[i] + pad : "  " + pad + r[i];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// The figures of one name of one component, over all nodes, in the file's order.
struct Group {
  std::string component, name;
  ResultFigure::Kind kind;
  // Points into the run's figures, so the run must outlive its groups and its figures must not be
  // added to or moved meanwhile. groups() makes no group without a row, and the row functions use
  // rows.front() on the strength of that.
  std::vector<const ResultFigure*> rows;
};

std::vector<Group> groups(const RunResults& run) {
  std::vector<Group> out;
  // Maps to a position in `out`, not to an element, because push_back may move the elements. Kind
  // is part of the key, so a scalar and a statistic of the same name stay apart.
  std::map<std::tuple<std::string, std::string, int>, size_t> where;
  for (const ResultFigure& f : run.figures) {
    auto key = std::make_tuple(f.component, f.name, static_cast<int>(f.kind));
    auto it = where.find(key);
    if (it == where.end()) {
      // The size is taken before the push_back below, which makes it the index of the group about
      // to be added.
      it = where.emplace(key, out.size()).first;
      out.push_back(Group{f.component, f.name, f.kind, {}});
    }
    out[it->second].rows.push_back(&f);
  }
  return out;
}

// The value with the node it belongs to, as "12.5 (3)"; a network figure has no node to show.
std::string withNode(double v, const ResultFigure* f) {
  return f->node ? shortNumber(v) + " (" + std::to_string(*f->node) + ")" : shortNumber(v);
}

std::vector<std::string> scalarRow(const Group& g) {
  const ResultFigure* lowest = nullptr;
  const ResultFigure* highest = nullptr;
  double total = 0;
  size_t values = 0;
  for (const ResultFigure* f : g.rows) {
    // Unset values count neither in the total nor in the divisor of the mean: nodes with 4, NULL
    // and 8 give total 12 and mean 6, not 4.
    if (std::isnan(f->value)) continue;  // a value never set: NULL in the file
    values++;
    total += f->value;
    // The strict comparisons here and below let the first node in file order win a tie.
    if (lowest == nullptr || f->value < lowest->value) lowest = f;
    if (highest == nullptr || f->value > highest->value) highest = f;
  }
  const std::string name = "  " + label(*g.rows.front());
  // A short row is allowed: layOut pads only the cells that are there.
  if (values == 0) return {name};
  if (g.rows.size() == 1 && !g.rows.front()->node) return {name, shortNumber(total)};  // the network's own
  return {name, shortNumber(total), shortNumber(total / static_cast<double>(values)),
          withNode(lowest->value, lowest), withNode(highest->value, highest)};
}

// Looks among scalars of the same component only, and gives null when the file has no such count.
const Group* groupOf(const std::vector<Group>& all, const std::string& component, const std::string& name) {
  for (const Group& o : all) {
    if (o.kind == ResultFigure::scalar && o.component == component && o.name == name) return &o;
  }
  return nullptr;
}

// Takes a group that exists. Unlike scalarRow it does not skip unset values: one NaN makes the
// whole total NaN, and ratioRow then leaves the network's cell empty.
double totalOf(const Group* g) {
  double total = 0;
  for (const ResultFigure* f : g->rows) total += f->value;
  return total;
}

// For the network the sum of one count over the sum of the other, which the mean of the
// nodes' ratios is not; then the mean and the extremes over the nodes that have one.
std::vector<std::string> ratioRow(const Group& g, const std::vector<Group>& all) {
  const ResultFigure& first = *g.rows.front();
  const Group* above = groupOf(all, g.component, first.numerator);
  const Group* below = groupOf(all, g.component, first.denominator);
  // Take one node with 1 of 2 and another with 9 of 90. The network's ratio is 10 / 92, about
  // 0.109, while the mean of 0.5 and 0.1 is 0.3. Without both counts, or with a denominator that
  // sums to 0, the cell stays empty.
  const double network = above != nullptr && below != nullptr && totalOf(below) > 0 ? totalOf(above) / totalOf(below)
                                                                                     : NAN;
  const ResultFigure* lowest = nullptr;
  const ResultFigure* highest = nullptr;
  double sum = 0;
  int nodes = 0;
  for (const ResultFigure* f : g.rows) {
    if (std::isnan(f->value)) continue;
    sum += f->value;
    nodes++;
    if (lowest == nullptr || f->value < lowest->value) lowest = f;
    if (highest == nullptr || f->value > highest->value) highest = f;
  }
  const std::string name = "  " + label(first) + " (" + first.numerator + " / " + first.denominator + ")";
  // The network's ratio comes from the two counts and not from these rows, so it can be known even
  // when no node has a ratio of its own.
  if (nodes == 0) return {name, std::isnan(network) ? "" : shortNumber(network)};
  return {name, std::isnan(network) ? "" : shortNumber(network), shortNumber(sum / nodes), withNode(lowest->value, lowest),
          withNode(highest->value, highest)};
}

std::vector<std::string> statisticRow(const Group& g) {
  int64_t count = 0;
  double sum = 0, sqrsum = 0;
  const ResultFigure* lowest = nullptr;
  const ResultFigure* highest = nullptr;
  for (const ResultFigure* f : g.rows) {
    // Adding up counts, sums and squares gives the figures of all samples taken together, with
    // each node weighing as much as it has samples. One sample of 10 and three that sum to 6 give
    // a mean of 16 / 4 = 4; averaging the nodes' means would give 6.
    count += f->count;
    sum += f->sum;
    sqrsum += f->sqrsum;
    if (f->min && (lowest == nullptr || *f->min < *lowest->min)) lowest = f;
    if (f->max && (highest == nullptr || *f->max > *highest->max)) highest = f;
  }
  const std::string name = "  " + label(*g.rows.front());
  // Leaves before the division by count, and before the extremes, which no node has without a
  // sample.
  if (count == 0) return {name, "0"};
  const double sd = stddevOf(count, sum, sqrsum);
  return {name, std::to_string(count), shortNumber(sum / static_cast<double>(count)),
          std::isnan(sd) ? "" : shortNumber(sd), withNode(*lowest->min, lowest), withNode(*highest->max, highest)};
}

std::vector<std::string> vectorRow(const Group& g, int exp) {
  int64_t points = 0, dropped = 0, nodes = 0;
  std::optional<int64_t> first, last;
  for (const ResultFigure* f : g.rows) {
    points += f->count;
    dropped += f->dropped;
    // Adds 1 for a node that kept at least one point, so the column counts nodes with data, not
    // rows.
    nodes += f->count > 0;
    // The raw times compare directly because all figures of a run share its one exponent; only the
    // earliest and the latest are turned into text.
    if (f->first && (!first || *f->first < *first)) first = f->first;
    if (f->last && (!last || *f->last > *last)) last = f->last;
  }
  return {"  " + label(*g.rows.front()), std::to_string(points), std::to_string(nodes), std::to_string(dropped),
          first ? timeText(*first, exp) : "", last ? timeText(*last, exp) : ""};
}

}  // namespace

// The first attribute of that name wins. Nullopt means there is none, which differs from one with
// an empty value.
std::optional<std::string> RunResults::attr(const std::string& n) const {
  for (const auto& [k, v] : attrs) {
    if (k == n) return v;
  }
  return std::nullopt;
}

std::vector<RunResults> readResults(const std::string& path) {
  Database db(path);
  int64_t id = 0;
  // The first statement on the file, so one that is no SQLite database fails here, inside each().
  // The id then tells a PLEXA file from other databases.
  db.each("PRAGMA application_id", {}, [&](sqlite3_stmt* st) { id = sqlite3_column_int64(st, 0); });
  // SQLite hands the id out as a signed 32-bit number, negative when its top bit is set; the cast
  // brings it back to the unsigned form of the constant.
  if (static_cast<uint32_t>(id) != RESULTS_APPLICATION_ID) throw UsageError(path + ": not a PLEXA results file");

  // The id is kept beside each run because the queries below need it and RunResults does not hold
  // it.
  std::vector<std::pair<int64_t, RunResults>> runs;
  db.each("SELECT runId, runName, simtimeExp FROM run ORDER BY runId", {}, [&](sqlite3_stmt* st) {
    RunResults r;
    r.name = text(st, 1);
    r.simtimeExp = sqlite3_column_int(st, 2);
    runs.emplace_back(sqlite3_column_int64(st, 0), std::move(r));
  });
  for (auto& run : runs) {
    const int64_t runId = run.first;
    RunResults& r = run.second;  // a plain reference: lambdas cannot take a structured binding in clang 14
    // Row order is the order of insertion for rows simply appended, and it decides which of two
    // equal names attr() finds.
    db.each("SELECT attrName, attrValue FROM runAttr WHERE runId = ? ORDER BY rowid", {runId},
            [&](sqlite3_stmt* st) { r.attrs.emplace_back(text(st, 0), text(st, 1)); });
    // Attributes sit in rows of their own; a subquery for each keeps this at one row a figure, and
    // gives NULL where the attribute is absent. An empty numerator is what later marks a scalar as
    // no ratio.
    db.each("SELECT moduleName, scalarName, scalarValue, node, "
            "(SELECT attrValue FROM scalarAttr a WHERE a.scalarId = s.scalarId AND attrName = 'unit'), "
            "(SELECT attrValue FROM scalarAttr a WHERE a.scalarId = s.scalarId AND attrName = 'numerator'), "
            "(SELECT attrValue FROM scalarAttr a WHERE a.scalarId = s.scalarId AND attrName = 'denominator') "
            "FROM scalar s WHERE runId = ? ORDER BY scalarId",
            {runId}, [&](sqlite3_stmt* st) {
              ResultFigure f = figureOf(st, ResultFigure::scalar, 3, 4);
              f.value = real(st, 2).value_or(NAN);
              f.numerator = text(st, 5);
              f.denominator = text(st, 6);
              r.figures.push_back(std::move(f));
            });
    db.each("SELECT moduleName, statName, statCount, statSum, statSqrsum, statMin, statMax, node, "
            "(SELECT attrValue FROM statisticAttr a WHERE a.statId = s.statId AND attrName = 'unit') "
            "FROM statistic s WHERE runId = ? ORDER BY statId",
            {runId}, [&](sqlite3_stmt* st) {
              ResultFigure f = figureOf(st, ResultFigure::statistic, 7, 8);
              f.count = sqlite3_column_int64(st, 2);
              // Sums fall back to 0 so that statisticRow can add them without a check, while min
              // and max stay empty so that a node without samples cannot win an extreme.
              f.sum = real(st, 3).value_or(0);
              f.sqrsum = real(st, 4).value_or(0);
              f.min = real(st, 5);
              f.max = real(st, 6);
              r.figures.push_back(std::move(f));
            });
    db.each("SELECT moduleName, vectorName, vectorCount, vectorSum, vectorSumSqr, vectorMin, vectorMax, "
            "startSimtimeRaw, endSimtimeRaw, node, "
            "(SELECT attrValue FROM vectorAttr a WHERE a.vectorId = v.vectorId AND attrName = 'dropped'), "
            "(SELECT attrValue FROM vectorAttr a WHERE a.vectorId = v.vectorId AND attrName = 'unit') "
            "FROM vector v WHERE runId = ? ORDER BY vectorId",
            {runId}, [&](sqlite3_stmt* st) {
              // Node is column 9 and unit column 11, with `dropped` between them; a column added
              // to the query shifts these numbers.
              ResultFigure f = figureOf(st, ResultFigure::vector, 9, 11);
              f.count = integer(st, 2).value_or(0);
              f.sum = real(st, 3).value_or(0);
              f.sqrsum = real(st, 4).value_or(0);
              f.min = real(st, 5);
              f.max = real(st, 6);
              f.first = integer(st, 7);
              f.last = integer(st, 8);
              // The attribute is stored as text; an absent one arrives as "" and counts as 0.
              f.dropped = std::atoll(text(st, 10).c_str());
              r.figures.push_back(std::move(f));
            });
  }
  std::vector<RunResults> out;
  for (auto& [runId, r] : runs) out.push_back(std::move(r));
  return out;
}

std::string resultsTable(const RunResults& run) {
  std::string out = "run " + run.name;
  const auto program = run.attr("program");
  const auto arguments = run.attr("arguments");
  if (program) out += ": " + *program + (arguments && !arguments->empty() ? " " + *arguments : "");
  out += "\n";
  std::vector<std::string> facts;
  if (auto n = run.attr("nodes")) facts.push_back(*n + " nodes");
  if (auto s = run.attr("seed")) facts.push_back("seed " + *s);
  if (auto e = run.attr("end")) {
    const auto at = run.attr("end_time");
    facts.push_back((*e == "time limit" ? "ended at the time limit" : "ended by " + *e) + (at ? ", " + *at : ""));
  }
  for (size_t i = 0; i < facts.size(); i++) out += (i == 0 ? "" : ", ") + facts[i];
  if (!facts.empty()) out += "\n";

  // From here the figures are grouped, each group becomes one row, and rows are gathered into
  // tables. Text is made only at the end, once every width is known.
  const std::vector<Group> all = groups(run);
  std::vector<std::string> components;
  for (const Group& g : all) {
    if (std::find(components.begin(), components.end(), g.component) == components.end()) components.push_back(g.component);
  }
  // A table for each kind of figure of each component; the tables of one kind share their
  // column widths, so that they line up.
  constexpr int kinds = 3;
  std::vector<std::pair<int, Rows>> tables;  // kind, title row and figure rows
  // Indexed by the value of ResultFigure::Kind, as the loop below is, so a new kind needs `kinds`
  // raised with it.
  std::vector<size_t> width[kinds];
  for (const std::string& c : components) {
    for (int kind = 0; kind < kinds; kind++) {
      Rows rows;
      for (const Group& g : all) {
        if (g.component != c || g.kind != kind) continue;
        // The group's first figure decides for all of its nodes whether the row is a ratio.
        if (kind == ResultFigure::scalar) rows.push_back(g.rows.front()->numerator.empty() ? scalarRow(g) : ratioRow(g, all));
        if (kind == ResultFigure::statistic) rows.push_back(statisticRow(g));
        if (kind == ResultFigure::vector) rows.push_back(vectorRow(g, run.simtimeExp));
      }
      if (rows.empty()) continue;
      if (kind == ResultFigure::scalar) {
        rows.insert(rows.begin(), {c, "total", "mean", "min (node)", "max (node)"});
      } else if (kind == ResultFigure::statistic) {
        rows.insert(rows.begin(), {c + ", samples", "count", "mean", "stddev", "min (node)", "max (node)"});
      } else {
        rows.insert(rows.begin(), {c + ", series", "points", "nodes", "dropped", "first", "last"});
      }
      // Comes after the title row is inserted, so that headings too count towards the widths.
      widen(width[kind], rows);
      tables.emplace_back(kind, std::move(rows));
    }
  }
  // A separate pass, since a later component may still widen the columns of an earlier one.
  for (const auto& [kind, rows] : tables) out += "\n" + layOut(rows, width[kind]);
  return out;
}

std::string resultsCsvHeader() {
  return csvRow({"run", "component", "node", "figure", "kind", "unit", "value", "count", "sum", "mean", "stddev",
                 "min", "max", "dropped"});
}

std::string resultsCsv(const RunResults& run) {
  // Indexed by ResultFigure::Kind, so the order must follow the enum's.
  static const char* const kindName[] = {"scalar", "statistic", "vector"};
  std::string out;
  for (const ResultFigure& f : run.figures) {
    // Six cells common to all kinds; each branch below adds eight more, to match the fourteen
    // columns of resultsCsvHeader.
    std::vector<std::string> cells = {run.name, f.component, f.node ? std::to_string(*f.node) : "", f.name,
                                      kindName[f.kind], f.unit};
    if (f.kind == ResultFigure::scalar) {
      cells.insert(cells.end(), {number(f.value), "", "", "", "", "", "", ""});
    } else {
      const double mean = f.count > 0 ? f.sum / static_cast<double>(f.count) : NAN;
      // Only statistics get a deviation; for a vector the cell stays empty, although its sum of
      // squares was read.
      const double sd = f.kind == ResultFigure::statistic ? stddevOf(f.count, f.sum, f.sqrsum) : NAN;
      cells.insert(cells.end(), {"", std::to_string(f.count), number(f.sum), number(mean), number(sd),
                                 f.min ? number(*f.min) : "", f.max ? number(*f.max) : "",
                                 f.kind == ResultFigure::vector ? std::to_string(f.dropped) : ""});
    }
    out += csvRow(cells);
  }
  return out;
}

int results(const std::string& path, bool csv) {
  // The whole file is read and all the text built before anything is written, so a file that fails
  // to read leaves standard output empty.
  const std::vector<RunResults> runs = readResults(path);
  std::string out = csv ? resultsCsvHeader() : "";
  for (size_t i = 0; i < runs.size(); i++) {
    if (csv) {
      out += resultsCsv(runs[i]);
    } else {
      out += (i == 0 ? "" : "\n") + resultsTable(runs[i]);
    }
  }
  // The flush belongs to the check: output is buffered, and a full disk or closed pipe may show
  // only then.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    throw RunError(std::string("standard output: ") + std::strerror(errno));
  }
  return EXIT_DONE;
}

}  // namespace ctl
