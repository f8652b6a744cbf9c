// The results writer: a run's declared figures and attributes into an SQLite file, in one
// transaction. Counts and values are scalars, samples statistics, time series vectors with
// their data; every row of a node's figure names its node twice, in its module
// (node[17].RadioMac) and in a column of its own, and a network figure's row names none.
// Called once, by the simulator's main thread, at the end of a run.
#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/pc/results_file.h"

namespace {

// Copies the figures of a results_run_t into the tables below. results_write_file opens the
// database, and write creates the tables, prepares the statements and hands each figure to the
// function for its kind. They all share one Writer, whose first error turns later statements into
// no-ops, so loops only test ok() and the result is judged at the end. A figure's row goes in
// before its attributes and data, which refer to it by the id SQLite gave it. The tables must not
// exist yet, since a plain CREATE TABLE fails on an existing one.
constexpr const char* SCHEMA = R"(
CREATE TABLE run (
  runId INTEGER PRIMARY KEY,
  runName TEXT NOT NULL,
  simtimeExp INTEGER NOT NULL
);
CREATE TABLE runAttr (
  runId INTEGER NOT NULL REFERENCES run(runId) ON DELETE CASCADE,
  attrName TEXT NOT NULL,
  attrValue TEXT NOT NULL
);
CREATE TABLE runItervar (
  runId INTEGER NOT NULL REFERENCES run(runId) ON DELETE CASCADE,
  itervarName TEXT NOT NULL,
  itervarValue TEXT NOT NULL
);
CREATE TABLE scalar (
  scalarId INTEGER PRIMARY KEY,
  runId INTEGER NOT NULL REFERENCES run(runId) ON DELETE CASCADE,
  moduleName TEXT NOT NULL,
  scalarName TEXT NOT NULL,
  scalarValue REAL,
  node INTEGER
);
CREATE TABLE scalarAttr (
  scalarId INTEGER NOT NULL REFERENCES scalar(scalarId) ON DELETE CASCADE,
  attrName TEXT NOT NULL,
  attrValue TEXT NOT NULL
);
CREATE TABLE statistic (
  statId INTEGER PRIMARY KEY,
  runId INTEGER NOT NULL REFERENCES run(runId) ON DELETE CASCADE,
  moduleName TEXT NOT NULL,
  statName TEXT NOT NULL,
  isHistogram INTEGER NOT NULL,
  isWeighted INTEGER NOT NULL,
  statCount INTEGER NOT NULL,
  statMean REAL,
  statStddev REAL,
  statSum REAL,
  statSqrsum REAL,
  statMin REAL,
  statMax REAL,
  statWeights REAL,
  statWeightedSum REAL,
  statSqrSumWeights REAL,
  statWeightedSqrSum REAL,
  node INTEGER
);
CREATE TABLE statisticAttr (
  statId INTEGER NOT NULL REFERENCES statistic(statId) ON DELETE CASCADE,
  attrName TEXT NOT NULL,
  attrValue TEXT NOT NULL
);
CREATE TABLE vector (
  vectorId INTEGER PRIMARY KEY,
  runId INTEGER NOT NULL REFERENCES run(runId) ON DELETE CASCADE,
  moduleName TEXT NOT NULL,
  vectorName TEXT NOT NULL,
  vectorCount INTEGER,
  vectorMin REAL,
  vectorMax REAL,
  vectorSum REAL,
  vectorSumSqr REAL,
  startEventNum INTEGER,
  endEventNum INTEGER,
  startSimtimeRaw INTEGER,
  endSimtimeRaw INTEGER,
  node INTEGER
);
CREATE TABLE vectorAttr (
  vectorId INTEGER NOT NULL REFERENCES vector(vectorId) ON DELETE CASCADE,
  attrName TEXT NOT NULL,
  attrValue TEXT NOT NULL
);
CREATE TABLE vectorData (
  vectorId INTEGER NOT NULL REFERENCES vector(vectorId) ON DELETE CASCADE,
  eventNumber INTEGER NOT NULL,
  simtimeRaw INTEGER NOT NULL,
  value REAL
);
)";

// The first failure ends the writing; its text is kept for the caller.
struct Writer {
  sqlite3* db = nullptr;
  // Doubles as the state: empty means nothing has failed so far.
  std::string error;

  bool ok() const { return error.empty(); }

  // Keeps the first error only, as later ones tend to be its consequences. With a handle the text
  // comes from the connection's latest call, so this must run before any other call on it; rc
  // serves only when there is no handle. A system error is added in brackets.
  void fail(int rc) {
    if (!error.empty()) return;
    error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
    if (sys != 0) error += std::string(" (") + std::strerror(sys) + ")";
  }

  // Takes several statements separated by semicolons and stops at the first that fails.
  void exec(const char* sql) {
    if (!ok()) return;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
  }

  // Gives null after an earlier failure or when the SQL does not compile. sqlite3_finalize accepts
  // null, so the cleanup in write needs no test.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (!ok()) return nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    return st;
  }

  // Steps the bound statement once and clears it for the next row.
  void row(sqlite3_stmt* st) {
    if (!ok()) return;
    int rc = sqlite3_step(st);
    // An INSERT returns no rows, so success is SQLITE_DONE, not SQLITE_OK. The error is read
    // before the reset below touches the statement.
    if (rc != SQLITE_DONE) fail(rc);
    sqlite3_reset(st);
    // A reset alone keeps the bound values. Were they not cleared, a node with an empty series
    // would inherit the start and end times of the node before it, because writeVectors leaves
    // those parameters unbound.
    sqlite3_clear_bindings(st);
  }
};

// SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the text must live until the
// row has been stepped. That is why callers hold a built string in a local variable instead of
// passing a temporary.
void bindText(sqlite3_stmt* st, int i, const char* text) { sqlite3_bind_text(st, i, text, -1, SQLITE_STATIC); }
// A value that is not a number (the mean of no sample) is NULL.
void bindReal(sqlite3_stmt* st, int i, double v) {
  if (std::isnan(v)) {
    sqlite3_bind_null(st, i);
  } else {
    sqlite3_bind_double(st, i, v);
  }
}

// A figure's attribute row: (the row's id, name, value).
void writeAttr(Writer& w, sqlite3_stmt* attr, sqlite3_int64 id, const char* name, const char* value) {
  sqlite3_bind_int64(attr, 1, id);
  bindText(attr, 2, name);
  bindText(attr, 3, value);
  w.row(attr);
}

std::string moduleOf(const results_figure_t& f, int node) {
  return "node[" + std::to_string(node) + "]." + f.module;
}

// The figure's unit beside the row just written.
void writeUnit(Writer& w, const results_figure_t& f, sqlite3_stmt* attr) {
  if (f.unit == nullptr || !w.ok()) return;
  // The id is that of the connection's latest insert, so this has to follow the figure's own row
  // directly, before another attribute row is added.
  writeAttr(w, attr, sqlite3_last_insert_rowid(w.db), "unit", f.unit);
}

void writeScalars(Writer& w, const results_run_t& run, const results_figure_t& f, sqlite3_stmt* scalar,
                  sqlite3_stmt* attr) {
  if (f.kind == RESULTS_NETWORK) {
    bindText(scalar, 1, f.module);
    bindText(scalar, 2, f.name);
    bindReal(scalar, 3, f.values[0]);
    // A NULL node marks a figure of the whole network, which has the single value values[0].
    sqlite3_bind_null(scalar, 4);
    w.row(scalar);
    writeUnit(w, f, attr);
    return;
  }
  for (int n = 0; n < run.nodes && w.ok(); n++) {
    const std::string module = moduleOf(f, n);
    bindText(scalar, 1, module.c_str());
    bindText(scalar, 2, f.name);
    if (f.kind == RESULTS_VALUE) {
      bindReal(scalar, 3, f.values[n]);
    } else if (f.kind == RESULTS_TIME) {
      // Ticks become seconds; the casts come before the division so the fraction survives: 10
      // ticks at 4 per second give 2.5, not 2.
      sqlite3_bind_double(scalar, 3, static_cast<double>(f.counts[n]) / static_cast<double>(run.ticks_per_second));
    } else {
      // The column has REAL affinity, so SQLite stores the integer as a floating-point number: a
      // count of 7 reads back as 7.0.
      sqlite3_bind_int64(scalar, 3, f.counts[n]);
    }
    sqlite3_bind_int(scalar, 4, n);
    w.row(scalar);
    writeUnit(w, f, attr);
  }
}

// Finds a ratio's count by name within the ratio's own module, so an equal name in another module
// is not taken. The first match wins; null means there is none.
const results_figure_t* operand(const results_run_t& run, const results_figure_t& f, const char* name) {
  for (int i = 0; i < run.figure_count; i++) {
    const results_figure_t& o = run.figures[i];
    if (std::strcmp(o.module, f.module) == 0 && std::strcmp(o.name, name) == 0) return &o;
  }
  return nullptr;
}

// Each node's ratio, none where the denominator is 0; its attributes name both counts, so
// that a reader can add them up for the network.
void writeRatios(Writer& w, const results_run_t& run, const results_figure_t& f, sqlite3_stmt* scalar,
                 sqlite3_stmt* attr) {
  const results_figure_t* num = operand(run, f, f.numerator);
  const results_figure_t* den = operand(run, f, f.denominator);
  for (int n = 0; n < run.nodes && w.ok(); n++) {
    const std::string module = moduleOf(f, n);
    bindText(scalar, 1, module.c_str());
    bindText(scalar, 2, f.name);
    const int64_t below = den->counts[n];
    // 3 out of 4 gives 0.75. With a denominator of 0 the row is still written, with NULL as its
    // value, and still gets both attributes.
    bindReal(scalar, 3, below == 0 ? NAN : static_cast<double>(num->counts[n]) / static_cast<double>(below));
    sqlite3_bind_int(scalar, 4, n);
    w.row(scalar);
    // Kept in a variable because the first attribute insert changes what sqlite3_last_insert_rowid
    // returns.
    const sqlite3_int64 id = sqlite3_last_insert_rowid(w.db);
    writeAttr(w, attr, id, "numerator", f.numerator);
    writeAttr(w, attr, id, "denominator", f.denominator);
  }
}

// Works from running totals, not from the single samples. For 2, 4 and 6 the count is 3, the sum
// 12 and the sum of squares 56: the mean is 4, the variance (56 - 144 / 3) / 2 = 4 and the
// deviation 2.
void writeStatistics(Writer& w, const results_run_t& run, const results_figure_t& f, sqlite3_stmt* stat,
                     sqlite3_stmt* attr) {
  for (int n = 0; n < run.nodes && w.ok(); n++) {
    const results_stat_t& s = f.stats[n];
    const std::string module = moduleOf(f, n);
    const double count = static_cast<double>(s.count);
    const double mean = s.count > 0 ? s.sum / count : NAN;
    // The sample's standard deviation; rounding may leave a tiny negative variance.
    const double variance = s.count > 1 ? (s.sqrsum - s.sum * s.sum / count) / (count - 1) : NAN;
    bindText(stat, 1, module.c_str());
    bindText(stat, 2, f.name);
    sqlite3_bind_int64(stat, 3, s.count);
    bindReal(stat, 4, mean);
    // A single sample has a mean but a NULL deviation. A variance just below zero counts as 0,
    // since its square root would be NaN and end up as NULL.
    bindReal(stat, 5, std::isnan(variance) ? NAN : std::sqrt(variance > 0 ? variance : 0));
    bindReal(stat, 6, s.sum);
    bindReal(stat, 7, s.sqrsum);
    // Without samples the stored extremes mean nothing, so both become NULL; the sums are written
    // as they stand.
    bindReal(stat, 8, s.count > 0 ? s.min : NAN);
    bindReal(stat, 9, s.count > 0 ? s.max : NAN);
    sqlite3_bind_int(stat, 10, n);
    w.row(stat);
    writeUnit(w, f, attr);
  }
}

void writeVectors(Writer& w, const results_run_t& run, const results_figure_t& f, sqlite3_stmt* vector,
                  sqlite3_stmt* attr, sqlite3_stmt* data) {
  for (int n = 0; n < run.nodes && w.ok(); n++) {
    const results_series_t& s = f.series[n];
    // An empty series keeps NaN extremes, stored as NULL, and sums of 0.
    double min = NAN, max = NAN, sum = 0, sqrsum = 0;
    for (int i = 0; i < s.size; i++) {
      const double v = s.points[i].value;
      // The first value is taken outright, because a comparison with the initial NaN is false.
      if (i == 0 || v < min) min = v;
      if (i == 0 || v > max) max = v;
      sum += v;
      sqrsum += v * v;
    }
    const std::string module = moduleOf(f, n);
    bindText(vector, 1, module.c_str());
    bindText(vector, 2, f.name);
    sqlite3_bind_int(vector, 3, s.size);
    bindReal(vector, 4, min);
    bindReal(vector, 5, max);
    bindReal(vector, 6, sum);
    bindReal(vector, 7, sqrsum);
    // An empty series has no first or last point to index; parameters 8 to 11 stay unbound and are
    // stored as NULL.
    if (s.size > 0) {
      sqlite3_bind_int64(vector, 8, s.points[0].order);
      // First and last go by position in the array, so the points must already be in order.
      sqlite3_bind_int64(vector, 9, s.points[s.size - 1].order);
      sqlite3_bind_int64(vector, 10, s.points[0].time * run.simtime_per_tick);
      sqlite3_bind_int64(vector, 11, s.points[s.size - 1].time * run.simtime_per_tick);
    }
    sqlite3_bind_int(vector, 12, n);
    w.row(vector);
    // Saved before writeUnit, whose insert would replace it; the data rows below need the vector's
    // id.
    const sqlite3_int64 id = sqlite3_last_insert_rowid(w.db);
    writeUnit(w, f, attr);
    if (s.dropped > 0) {
      const std::string dropped = std::to_string(s.dropped);
      sqlite3_bind_int64(attr, 1, id);
      bindText(attr, 2, "dropped");
      bindText(attr, 3, dropped.c_str());
      w.row(attr);
    }
    for (int i = 0; i < s.size && w.ok(); i++) {
      sqlite3_bind_int64(data, 1, id);
      sqlite3_bind_int64(data, 2, s.points[i].order);
      sqlite3_bind_int64(data, 3, s.points[i].time * run.simtime_per_tick);
      bindReal(data, 4, s.points[i].value);
      w.row(data);
    }
  }
}

void write(Writer& w, const results_run_t& run) {
  // One transaction into a file that is renamed only once it is whole: no journal is needed,
  // and the caller makes it durable.
  w.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY;");
  const std::string ids = "PRAGMA application_id = " + std::to_string(static_cast<int32_t>(RESULTS_APPLICATION_ID)) +
                          "; PRAGMA user_version = " + std::to_string(RESULTS_SCHEMA_VERSION) + ";";
  w.exec(ids.c_str());
  w.exec("BEGIN;");
  w.exec(SCHEMA);

  // The file holds one run, so runId is a literal 1 here and in the other inserts.
  sqlite3_stmt* runRow = w.prepare("INSERT INTO run (runId, runName, simtimeExp) VALUES (1, ?, ?)");
  sqlite3_stmt* runAttr = w.prepare("INSERT INTO runAttr (runId, attrName, attrValue) VALUES (1, ?, ?)");
  sqlite3_stmt* scalar =
      w.prepare("INSERT INTO scalar (runId, moduleName, scalarName, scalarValue, node) VALUES (1, ?, ?, ?, ?)");
  sqlite3_stmt* scalarAttr = w.prepare("INSERT INTO scalarAttr (scalarId, attrName, attrValue) VALUES (?, ?, ?)");
  // The weight columns are not listed and stay NULL, matching isWeighted 0.
  sqlite3_stmt* stat = w.prepare(
      "INSERT INTO statistic (runId, moduleName, statName, isHistogram, isWeighted, statCount, statMean, "
      "statStddev, statSum, statSqrsum, statMin, statMax, node) VALUES (1, ?, ?, 0, 0, ?, ?, ?, ?, ?, ?, ?, ?)");
  sqlite3_stmt* vector = w.prepare(
      "INSERT INTO vector (runId, moduleName, vectorName, vectorCount, vectorMin, vectorMax, vectorSum, "
      "vectorSumSqr, startEventNum, endEventNum, startSimtimeRaw, endSimtimeRaw, node) "
      "VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  sqlite3_stmt* statAttr = w.prepare("INSERT INTO statisticAttr (statId, attrName, attrValue) VALUES (?, ?, ?)");
  sqlite3_stmt* vectorAttr = w.prepare("INSERT INTO vectorAttr (vectorId, attrName, attrValue) VALUES (?, ?, ?)");
  sqlite3_stmt* data = w.prepare("INSERT INTO vectorData (vectorId, eventNumber, simtimeRaw, value) VALUES (?, ?, ?, ?)");

  // Passing this test also means that every statement above was prepared and none is null.
  if (w.ok()) {
    bindText(runRow, 1, run.run_name);
    sqlite3_bind_int(runRow, 2, run.simtime_exp);
    w.row(runRow);
  }
  for (int i = 0; i < run.attr_count && w.ok(); i++) {
    bindText(runAttr, 1, run.attrs[i].name);
    bindText(runAttr, 2, run.attrs[i].value);
    w.row(runAttr);
  }
  for (int i = 0; i < run.figure_count && w.ok(); i++) {
    const results_figure_t& f = run.figures[i];
    // A kind without a case here writes no rows.
    switch (f.kind) {
      case RESULTS_COUNT:
      case RESULTS_TIME:
      case RESULTS_VALUE:
      case RESULTS_NETWORK:
        writeScalars(w, run, f, scalar, scalarAttr);
        break;
      case RESULTS_RATIO:
        writeRatios(w, run, f, scalar, scalarAttr);
        break;
      case RESULTS_SAMPLE:
        writeStatistics(w, run, f, stat, statAttr);
        break;
      case RESULTS_VECTOR:
        writeVectors(w, run, f, vector, vectorAttr, data);
        break;
    }
  }
  // Runs after a failure too: sqlite3_close refuses to close a connection that still has
  // statements.
  for (sqlite3_stmt* st : {runRow, runAttr, scalar, scalarAttr, stat, statAttr, vector, vectorAttr, data}) sqlite3_finalize(st);
  // Built once the rows are in: faster than keeping them up row by row.
  w.exec("CREATE INDEX vectorData_vectorId ON vectorData (vectorId);");
  w.exec("COMMIT;");
}

}  // namespace

// Returns 0, or -1 with the first error in reason, cut to reason_size; reason is left alone on
// success.
int results_write_file(const results_run_t* run, const char* path, char* reason, size_t reason_size) {
  Writer w;
  // Without SQLITE_OPEN_CREATE the file must already exist; an empty one counts as an empty
  // database.
  int rc = sqlite3_open_v2(path, &w.db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    w.fail(rc);
  } else {
    write(w, *run);
  }
  // Needed after a failed open as well, which usually still leaves a handle to release; closing
  // null does nothing.
  rc = sqlite3_close(w.db);
  // The text comes from the code, not through fail, which would read the handle just closed.
  if (rc != SQLITE_OK && w.ok()) w.error = sqlite3_errstr(rc);
  if (w.ok()) return 0;
  std::snprintf(reason, reason_size, "%s", w.error.c_str());
  return -1;
}
