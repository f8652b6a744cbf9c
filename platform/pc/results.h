// Declared figures: what a component counts, samples or records as a time series, declared
// once by name at start-up and updated as the current node. Main thread only.
//
// Costs: a count is one addition into a slot laid out before the run; a sample, a point or a
// value also tests whether the run records. A run without PLEXA_RESULTS records nothing:
// counts land in one shared slot that nothing reads, the others return at once.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/quil_state.h"
#include "platform/pc/results_file.h"

inline constexpr int32_t RESULTS_VECTOR_LIMIT = 1000000;  // points kept per time series and node

// Where the counts of a run that records nothing go.
extern std::array<int64_t, ZIRNODES> results_unrecorded;

// A component keeps one of these per figure, as a global of its own, set by its declaration.
// Before that (or in a test that never declares) an update is harmless and goes nowhere.
struct results_count_t {
  int64_t* slots = results_unrecorded.data();
};
struct results_sample_t {
  results_stat_t* slots = nullptr;
};
struct results_vector_t {
  results_series_t* slots = nullptr;
};
struct results_value_t {
  double* slots = nullptr;
};
struct results_network_t {
  double* slot = nullptr;
};

// Whether declarations from now on get slots of their own. The run turns it on, before
// any declaration, when its results are asked for.
void results_record(bool on);
bool results_recording();

// Declarations. `module` is the component as a user looks it up ("RadioMac"), `name` the
// figure ("backoffs"), `unit` what its values are in ("mJ"), written beside them; all are
// copied. Declaring a name again with the same kind gives the same figure; with another kind
// the run is refused at start-up (a line, exit -1).
results_count_t results_declare_count(const char* module, const char* name);
results_count_t results_declare_time(const char* module, const char* name);  // bumped in ticks, unit s
results_sample_t results_declare_sample(const char* module, const char* name, const char* unit = nullptr);
results_vector_t results_declare_vector(const char* module, const char* name, const char* unit = nullptr);
results_value_t results_declare_value(const char* module, const char* name, const char* unit);
// A figure of the whole network (the first node to empty its battery), in the file with no node.
results_network_t results_declare_network(const char* module, const char* name, const char* unit);
// A figure that is one count of the module over another, both declared before it (counts, or
// both times): written for each node as a scalar, none where the denominator is 0, and shown
// for the network as the sum over the sum. Costs nothing while the run goes on.
void results_declare_ratio(const char* module, const char* name, const char* numerator, const char* denominator);
// The same without the refusal: the figure, or null when the name has another kind already.
const results_figure_t* results_declare(results_kind_t kind, const char* module, const char* name,
                                        const char* unit = nullptr);

// A component whose figures follow from state it keeps (time spent in a state) gives a
// function that sets them; the run calls each, in the order given, just before the file is
// written, on the main thread.
void results_at_end(void (*fill)());
void results_fill_at_end();
// The same for a reader while the run goes on (the figure records of front ends): a function
// that sets the values that follow from state as of now, and does nothing else (no count
// bumped, no point added), so that the run's own figures stay what they would be.
void results_while_running(void (*set)());
void results_fill_while_running();

// The registry, in the order of declaration, for the writer and for live readers.
int results_figure_count();
const results_figure_t* results_figures();
// Forgets every figure and turns recording off; for the tests.
void results_reset();

// Updates, for the current node or, where a component records for another node (the sink
// counting what arrived from each origin, the channel for each sender), for `node`.
inline void results_count(results_count_t c, int64_t by = 1);
inline void results_count_for(results_count_t c, int node, int64_t by = 1);
inline void results_sample(results_sample_t s, double value);
inline void results_sample_for(results_sample_t s, int node, double value);
inline void results_vector(results_vector_t v, double value);  // at the current time
inline void results_vector_for(results_vector_t v, int node, double value);
// A point at `time`, for a series sampled at times of its own that the run has just reached.
inline void results_vector_at(results_vector_t v, int node, int64_t time, double value);
inline void results_set_for(results_value_t v, int node, double value);
inline void results_set(results_network_t v, double value);

// Out of line: the buffer grows, up to RESULTS_VECTOR_LIMIT points.
void results_append(results_series_t* series, int64_t time, double value);

// ---- inline definitions -----------------------------------------------------------------

inline int results_node() { return zir_current_node(); }

inline void results_count_for(results_count_t c, int node, int64_t by) { c.slots[node] += by; }
inline void results_count(results_count_t c, int64_t by) { results_count_for(c, results_node(), by); }

inline void results_sample_for(results_sample_t s, int node, double value) {
  if (s.slots == nullptr) return;
  results_stat_t& st = s.slots[node];
  if (st.count == 0 || value < st.min) st.min = value;
  if (st.count == 0 || value > st.max) st.max = value;
  st.count++;
  st.sum += value;
  st.sqrsum += value * value;
}
inline void results_sample(results_sample_t s, double value) { results_sample_for(s, results_node(), value); }

inline void results_vector_at(results_vector_t v, int node, int64_t time, double value) {
  if (v.slots != nullptr) results_append(&v.slots[node], time, value);
}
inline void results_vector_for(results_vector_t v, int node, double value) {
  results_vector_at(v, node, zir_now(), value);
}
inline void results_vector(results_vector_t v, double value) { results_vector_for(v, results_node(), value); }

inline void results_set_for(results_value_t v, int node, double value) {
  if (v.slots != nullptr) v.slots[node] = value;
}
inline void results_set(results_network_t v, double value) {
  if (v.slot != nullptr) *v.slot = value;
}
