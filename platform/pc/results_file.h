// What the results writer is handed at the end of a run: the declared figures with what each
// node recorded, and the run's attributes. The writer itself lives in the results library
// (results/), beside the simulator; no record here depends on the build's node limit.
#pragma once

#include <cstddef>
#include <cstdint>

// What a figure keeps for each node.
enum results_kind_t : uint8_t {
  RESULTS_COUNT,   // a whole number that is bumped: a scalar
  RESULTS_TIME,    // ticks that are bumped: a scalar in seconds
  RESULTS_SAMPLE,  // values of which count, sum, sum of squares, minimum and maximum are kept
  RESULTS_VECTOR,  // points (time, value), in the order they were recorded
  RESULTS_VALUE,   // a real number that is set, the last one kept: a scalar
  RESULTS_NETWORK, // a real number of the whole network, not of a node: a scalar without one
  RESULTS_RATIO,   // one count of the component over another, per node: a scalar, none where the other is 0
};

struct results_stat_t {
  int64_t count;
  double sum;
  double sqrsum;
  double min;  // both meaningful once count is above 0
  double max;
};

struct results_point_t {
  int64_t time;   // ticks
  int64_t order;  // its place among all points of the run, from 1: orders points of equal time
  double value;
};

struct results_series_t {
  results_point_t* points;
  int32_t size;
  int32_t capacity;
  int64_t dropped;  // points past the run's limit: counted, not kept
};

// One declared figure. Its arrays hold one entry a node, up to the build's node limit (a
// network figure's one entry); they are null when the run records nothing.
struct results_figure_t {
  const char* module;  // the component as a user looks it up: "RadioMac", node[17].RadioMac
  const char* name;
  results_kind_t kind;
  int64_t* counts;           // RESULTS_COUNT, RESULTS_TIME
  results_stat_t* stats;     // RESULTS_SAMPLE
  results_series_t* series;  // RESULTS_VECTOR
  double* values;            // RESULTS_VALUE, RESULTS_NETWORK: NaN until set, and then written
  const char* unit;          // written beside every row of the figure ("s", "mJ"), or null
  const char* numerator;     // RESULTS_RATIO: the names of the two counts of the same module
  const char* denominator;
};

struct results_attr_t {
  const char* name;
  const char* value;
};

struct results_run_t {
  const char* run_name;
  int32_t nodes;  // the nodes of the run: entries 0 to nodes - 1 of every figure
  const results_figure_t* figures;
  int32_t figure_count;
  const results_attr_t* attrs;
  int32_t attr_count;
  int64_t ticks_per_second;  // to write time figures in seconds
  int32_t simtime_exp;       // times are written in units of 10^simtime_exp seconds...
  int64_t simtime_per_tick;  // ...this many to a tick
};

// The file's application id, at offset 68 of an SQLite file's header, big-endian: "PLXA".
// A file that carries it was written by a PLEXA program and may be overwritten by the next.
inline constexpr uint32_t RESULTS_APPLICATION_ID = 0x504C5841;
inline constexpr int RESULTS_SCHEMA_VERSION = 1;  // the file's user_version

// Writes the run whole into the empty file at `path`: 0, or -1 with the reason (text,
// NUL-terminated) in `reason`, the file then holding no usable results.
int results_write_file(const results_run_t* run, const char* path, char* reason, size_t reason_size);
