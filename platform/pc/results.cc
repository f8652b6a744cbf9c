// The registry of declared figures and the storage of what each node records in them.
#include "platform/pc/results.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/pc/zir.h"

// Keeps a registry of figures keyed by module and name, and owns the heap arrays that hold their
// data. A typed declaration goes through declared() to results_declare(), which reuses or adds an
// entry, and returns a small handle with a bare pointer to that entry's array. Updates write
// through the handle without consulting the registry; vector points alone come back here, to
// results_append(). Arrays are laid out only if recording is on when a figure is first declared,
// so results_record() has to come before the declarations.
std::array<int64_t, ZIRNODES> results_unrecorded;

namespace {
bool recording;
std::vector<results_figure_t> figures;  // main thread only
std::vector<void (*)()> fills;          // results_at_end's, in order
std::vector<void (*)()> live_fills;     // results_while_running's, in order
int64_t points_recorded;                // the order of the last point, across all series
bool told_of_limit;                     // the first series past its limit is said on stderr

const char* kind_text(results_kind_t kind) {
  switch (kind) {
    case RESULTS_COUNT: return "a count";
    case RESULTS_TIME: return "a time";
    case RESULTS_SAMPLE: return "a sample";
    case RESULTS_VECTOR: return "a vector";
    case RESULTS_VALUE: return "a value";
    case RESULTS_NETWORK: return "a network figure";
    case RESULTS_RATIO: return "a ratio";
  }
  return "?";
}

// The registry owns its strings, so a caller's text need not outlive the call. They come from
// malloc because results_reset() releases them with free().
char* copy(const char* text) {
  const size_t n = std::strlen(text) + 1;
  char* c = static_cast<char*>(std::malloc(n));
  std::memcpy(c, text, n);
  return c;
}

results_figure_t* find(const char* module, const char* name) {
  for (results_figure_t& f : figures) {
    if (std::strcmp(f.module, module) == 0 && std::strcmp(f.name, name) == 0) return &f;
  }
  return nullptr;
}

// A null from results_declare() means the name exists with another kind; the loop then finds that
// entry just to name both kinds before the run exits.
const results_figure_t& declared(results_kind_t kind, const char* module, const char* name,
                                 const char* unit = nullptr) {
  const results_figure_t* f = results_declare(kind, module, name, unit);
  if (f != nullptr) return *f;
  for (const results_figure_t& other : figures) {
    if (std::strcmp(other.module, module) == 0 && std::strcmp(other.name, name) == 0) {
      std::fprintf(stderr, "SIM: figure %s %s is declared as %s and as %s.\n", module, name, kind_text(other.kind),
                   kind_text(kind));
    }
  }
  zir_exit(-1);
}

// The figure and node whose series this is, for the one message about the limit.
void tell_of_limit(const results_series_t* series) {
  for (const results_figure_t& f : figures) {
    // A series belongs to the figure whose array contains its address, and its offset there is the
    // node: f.series + 17 is reported as node[17].
    if (f.series != nullptr && series >= f.series && series < f.series + ZIRNODES) {
      std::fprintf(stderr,
                   "SIM: results: the series %s of node[%d].%s keeps its first %d points; later points are "
                   "counted in the file, not kept.\n",
                   f.name, static_cast<int>(series - f.series), f.module, RESULTS_VECTOR_LIMIT);
      return;
    }
  }
}
}  // namespace

void results_record(bool on) { recording = on; }
bool results_recording() { return recording; }

const results_figure_t* results_declare(results_kind_t kind, const char* module, const char* name,
                                        const char* unit) {
  for (const results_figure_t& f : figures) {
    if (std::strcmp(f.module, module) == 0 && std::strcmp(f.name, name) == 0) {
      // A repeat returns the first entry as it stands: its unit is kept, and it gains no arrays if
      // recording was off when it was added.
      return f.kind == kind ? &f : nullptr;
    }
  }
  results_figure_t f{copy(module), copy(name), kind, nullptr, nullptr, nullptr, nullptr,
                     unit != nullptr ? copy(unit) : nullptr, nullptr, nullptr};
  if (recording) {
    // Laid out once for every node the build can hold: no update ever allocates but a point.
    if (kind == RESULTS_COUNT || kind == RESULTS_TIME) {
      f.counts = static_cast<int64_t*>(std::calloc(ZIRNODES, sizeof(int64_t)));
    } else if (kind == RESULTS_SAMPLE) {
      // All zero is a valid start: a count of 0 makes the first sample set both min and max,
      // whatever its sign.
      f.stats = static_cast<results_stat_t*>(std::calloc(ZIRNODES, sizeof(results_stat_t)));
    } else if (kind == RESULTS_VALUE || kind == RESULTS_NETWORK) {
      const int n = kind == RESULTS_VALUE ? ZIRNODES : 1;
      f.values = static_cast<double*>(std::malloc(sizeof(double) * n));
      // NaN tells an entry that was not set from one set to 0.
      for (int i = 0; i < n; i++) f.values[i] = NAN;
    } else {
      f.series = static_cast<results_series_t*>(std::calloc(ZIRNODES, sizeof(results_series_t)));
    }
  }
  // Adding an entry may move the others, so a pointer to a figure holds only until the next new
  // one. The arrays stay where they are, which keeps the handles good.
  figures.push_back(f);
  return &figures.back();
}

results_count_t results_declare_count(const char* module, const char* name) {
  const results_figure_t& f = declared(RESULTS_COUNT, module, name);
  // Without an array the default handle is returned, aimed at results_unrecorded, so
  // results_count_for() can add without a null test. The other kinds pass their null on, and their
  // updates test for it.
  return f.counts != nullptr ? results_count_t{f.counts} : results_count_t{};
}

results_count_t results_declare_time(const char* module, const char* name) {
  const results_figure_t& f = declared(RESULTS_TIME, module, name, "s");
  return f.counts != nullptr ? results_count_t{f.counts} : results_count_t{};
}

results_sample_t results_declare_sample(const char* module, const char* name, const char* unit) {
  return results_sample_t{declared(RESULTS_SAMPLE, module, name, unit).stats};
}

results_vector_t results_declare_vector(const char* module, const char* name, const char* unit) {
  return results_vector_t{declared(RESULTS_VECTOR, module, name, unit).series};
}

results_value_t results_declare_value(const char* module, const char* name, const char* unit) {
  return results_value_t{declared(RESULTS_VALUE, module, name, unit).values};
}

results_network_t results_declare_network(const char* module, const char* name, const char* unit) {
  return results_network_t{declared(RESULTS_NETWORK, module, name, unit).values};
}

void results_at_end(void (*fill)()) { fills.push_back(fill); }

void results_fill_at_end() {
  for (void (*fill)() : fills) fill();
}

void results_while_running(void (*set)()) { live_fills.push_back(set); }

void results_fill_while_running() {
  for (void (*set)() : live_fills) set();
}

void results_declare_ratio(const char* module, const char* name, const char* numerator, const char* denominator) {
  const results_figure_t* num = find(module, numerator);
  const results_figure_t* den = find(module, denominator);
  // Two counts or two times pass; a count over a time is refused, as is a part not declared yet.
  if (num == nullptr || den == nullptr || (num->kind != RESULTS_COUNT && num->kind != RESULTS_TIME) ||
      num->kind != den->kind) {
    std::fprintf(stderr, "SIM: figure %s %s is %s over %s, which are not two counts of %s declared before it.\n",
                 module, name, numerator, denominator, module);
    zir_exit(-1);
  }
  (void)declared(RESULTS_RATIO, module, name);
  // Looked up again to get an entry that can be written. The declaration may have moved the
  // entries, so num and den must not be used from here on.
  results_figure_t& f = *find(module, name);
  // No numerator yet means the ratio is new; a repeat has to name the same two parts.
  if (f.numerator == nullptr) {
    f.numerator = copy(numerator);
    f.denominator = copy(denominator);
  } else if (std::strcmp(f.numerator, numerator) != 0 || std::strcmp(f.denominator, denominator) != 0) {
    std::fprintf(stderr, "SIM: figure %s %s is declared as %s over %s and as %s over %s.\n", module, name,
                 f.numerator, f.denominator, numerator, denominator);
    zir_exit(-1);
  }
}

int results_figure_count() { return static_cast<int>(figures.size()); }
const results_figure_t* results_figures() { return figures.data(); }

// Handles given out earlier point into the arrays freed here, so figures have to be declared again
// before their next update.
void results_reset() {
  for (results_figure_t& f : figures) {
    if (f.series != nullptr) {
      // The points are reachable only through the series array, so they go first.
      for (int n = 0; n < ZIRNODES; n++) std::free(f.series[n].points);
    }
    std::free(f.series);
    std::free(f.values);
    std::free(const_cast<char*>(f.unit));
    std::free(f.stats);
    std::free(f.counts);
    std::free(const_cast<char*>(f.numerator));
    std::free(const_cast<char*>(f.denominator));
    std::free(const_cast<char*>(f.name));
    std::free(const_cast<char*>(f.module));
  }
  figures.clear();
  fills.clear();
  live_fills.clear();
  recording = false;
  points_recorded = 0;
  told_of_limit = false;
}

void results_append(results_series_t* series, int64_t time, double value) {
  if (series->size == RESULTS_VECTOR_LIMIT) {
    series->dropped++;
    // One message serves all series until results_reset(); further ones past the limit just count
    // their drops.
    if (!told_of_limit) {
      told_of_limit = true;
      tell_of_limit(series);
    }
    return;
  }
  if (series->size == series->capacity) {
    int32_t capacity = series->capacity == 0 ? 64 : series->capacity * 2;
    // Capacity runs 64, 128 and so on to 524288; the next doubling, 1048576, is cut to 1000000, so
    // a full buffer at the limit is caught above and never grown.
    if (capacity > RESULTS_VECTOR_LIMIT) capacity = RESULTS_VECTOR_LIMIT;
    // Kept apart from series->points, since a failed realloc leaves the old block, and the points
    // in it, valid.
    auto* grown = static_cast<results_point_t*>(std::realloc(series->points, sizeof(results_point_t) * capacity));
    if (grown == nullptr) {  // out of memory: the point is lost as one past the limit would be
      series->dropped++;
      return;
    }
    series->points = grown;
    series->capacity = capacity;
  }
  // The order is raised before it is stored, so the first point gets 1, and dropped points use up
  // no number.
  series->points[series->size++] = results_point_t{time, ++points_recorded, value};
}
