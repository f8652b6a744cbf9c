// Each node's energy: the time its parts spend in each state, the profile's currents and
// voltage, and the figures a run records from them.
#include "platform/pc/energy.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/pc/results.h"
#include "platform/pc/results_run.h"
#include "platform/pc/zir.h"

// Keeps running tick counts for each node and turns them into energy only when a figure is asked
// for. Each count is a closed total plus the mark where the current stretch began, so a figure can
// be worked out for a given time without changing the node's state. Start-up loads the profile
// and, if results are recorded, declares the figures and turns measuring on. From then on,
// switching nodes and parts moves ticks into the totals, while the series points and the
// end-of-run fill read them through the same pricing functions.
std::array<energy_node_t, ZIRNODES> energy_nodes;
bool energy_measuring;
// INT64_MAX keeps the run loop's time test false until energy_measure sets a real first point.
int64_t energy_next_point = INT64_MAX;

namespace {
power_profile_t profile = power_default_profile();

constexpr const char* MODULE = "Energy";
// Indexed by energy_part_t, so the names must stay in the enum's order.
constexpr const char* part_figure[ENERGY_PARTS] = {"energy_radio",     "energy_mcu",        "energy_led_red",
                                                   "energy_led_green", "energy_led_yellow", "energy_adc",
                                                   "energy_uart"};
// What a switched part draws while it draws.
constexpr power_entry_t switched_current[ENERGY_PARTS] = {
    POWER_ENTRIES,       POWER_ENTRIES,     POWER_LED_RED_ON,     POWER_LED_GREEN_ON,
    POWER_LED_YELLOW_ON, POWER_ADC_CONVERTING, POWER_UART_SENDING};
// Indexed by the radio's state number.
constexpr power_entry_t radio_current[RADIO_STATES] = {POWER_RADIO_OFF, POWER_RADIO_LISTEN, POWER_RADIO_RECEIVE,
                                                       POWER_RADIO_TRANSMIT};

struct figures_t {
  std::array<results_value_t, ENERGY_PARTS> parts;
  results_value_t total;
  results_count_t on_time;
  results_count_t events;
  results_count_t tasks;
  results_vector_t series;
  results_network_t lifetime;
} figures;

double value(power_entry_t e) { return profile.value[e]; }

// Millijoules drawn at `current` amperes for `ticks`.
double mj(double current, double ticks) {
  // For example, 0.01 A at 3 V for two seconds' worth of ticks gives 0.01 * 3 * 2 * 1000 = 60 mJ.
  return current * value(POWER_SUPPLY_VOLTAGE) * ticks / static_cast<double>(TICKS_PER_SECOND) * 1000;
}

void declare() {
  for (int p = 0; p < ENERGY_PARTS; p++) figures.parts[p] = results_declare_value(MODULE, part_figure[p], "mJ");
  figures.total = results_declare_value(MODULE, "energy_total", "mJ");
  figures.on_time = results_declare_time(MODULE, "on_time");
  figures.events = results_declare_count(MODULE, "mcu_events");
  figures.tasks = results_declare_count(MODULE, "mcu_tasks");
  figures.series = results_declare_vector(MODULE, "energy_total_series", "mJ");
  figures.lifetime = results_declare_network(MODULE, "lifetime_first_node", "s");
}

// At the end of the run: every node's figures as of now.
void fill() {
  const int64_t now = zir_now();
  // Adds the points that fell due after the last event, which no later event would bring in.
  energy_points(now);
  for (int n = 0; n < zir_state.num_nodes; n++) {
    for (int p = 0; p < ENERGY_PARTS; p++) {
      results_set_for(figures.parts[p], n, energy_mj(n, static_cast<energy_part_t>(p), now));
    }
    results_set_for(figures.total, n, energy_total_mj(n, now));
    results_count_for(figures.on_time, n, energy_on_ticks(n, now));
    results_count_for(figures.events, n, energy_nodes[n].events);
    results_count_for(figures.tasks, n, energy_nodes[n].tasks);
  }
  results_set(figures.lifetime, energy_lifetime_first_node(now));
}

void note_profile(const char* path) {
  results_note("power_profile", "%s", path != nullptr ? path : "default");
  if (path != nullptr) {
    uint32_t crc;
    int64_t length;
    if (results_cksum_file(path, &crc, &length) == 0) {
      results_note("power_profile_cksum", "%u %lld", crc, static_cast<long long>(length));
    }
  }
  char text[2048];
  power_profile_text(profile, text, sizeof text);
  results_note("power_values", "%s", text);
}
}  // namespace

void energy_start() {
  const char* path = std::getenv(POWER_VARIABLE);
  if (path != nullptr) {
    // A variable set to nothing ends the run instead of quietly falling back to the default
    // profile.
    if (*path == '\0') {
      std::fprintf(stderr, "SIM: %s is set but empty: give the file of a power profile.\n", POWER_VARIABLE);
      zir_exit(-1);
    }
    char error[1024];
    if (power_read_profile(path, &profile, error, sizeof error) != 0) {
      std::fprintf(stderr, "SIM: %s: %s.\n", POWER_VARIABLE, error);
      zir_exit(-1);
    }
  }
  if (!results_recording()) return;
  note_profile(path);
  energy_measure(profile);
}

const power_profile_t& energy_profile() { return profile; }

void energy_measure(const power_profile_t& p) {
  profile = p;
  declare();
  results_at_end(fill);
  energy_measuring = true;
  // The first point falls one full interval into the run, not at time 0.
  energy_next_point = ENERGY_SERIES_INTERVAL;
}

void energy_reset() {
  for (energy_node_t& e : energy_nodes) e = {};
  energy_measuring = false;
  energy_next_point = INT64_MAX;
  profile = power_default_profile();
  figures = {};
}

void energy_node_on(int n) {
  energy_node_t& e = energy_nodes[n];
  // A second switch-on must not move `since`, or the time already spent on would be lost.
  if (e.on) return;
  const int64_t now = zir_now();
  e.on = true;
  e.since = now;
  e.drawing = 0;
  // The radio's counters are running totals, so their values now are kept and later subtracted,
  // leaving only what was gained while the node was on.
  for (int s = 0; s < RADIO_STATES; s++) e.radio_at_on[s] = radio_state_ticks(n, static_cast<uint8_t>(s), now);
}

void energy_node_off(int n) {
  energy_node_t& e = energy_nodes[n];
  if (!e.on) return;
  const int64_t now = zir_now();
  // Must come before `on` is cleared, because energy_switch ignores a node that is off and the
  // open stretches would never be added.
  for (int p = 0; p < ENERGY_PARTS; p++) energy_switch(n, static_cast<energy_part_t>(p), false);
  for (int s = 0; s < RADIO_STATES; s++) {
    e.radio_ticks[s] += radio_state_ticks(n, static_cast<uint8_t>(s), now) - e.radio_at_on[s];
  }
  e.on_ticks += now - e.since;
  e.on = false;
}

void energy_switch(int n, energy_part_t part, bool drawing) {
  energy_node_t& e = energy_nodes[n];
  const uint8_t bit = static_cast<uint8_t>(1u << part);
  // Repeating the present state changes nothing; otherwise a second "on" would restart the stretch
  // and drop its earlier ticks.
  if (!e.on || ((e.drawing & bit) != 0) == drawing) return;
  const int64_t now = zir_now();
  if (drawing) {
    e.part_since[part] = now;
  } else {
    e.part_ticks[part] += now - e.part_since[part];
  }
  // The test above has shown that the bit differs from `drawing`, so flipping it sets the wanted
  // state.
  e.drawing ^= bit;
}

void energy_leds(int n, uint8_t bits) {
  for (int led = 0; led < 3; led++) {
    // Relies on the three LED parts being consecutive in the enum. Bits 5 (binary 101) light red
    // and yellow and put green out.
    energy_switch(n, static_cast<energy_part_t>(ENERGY_LED_RED + led), (bits >> led & 1) != 0);
  }
}

void energy_points(int64_t time) {
  // Catches up over quiet stretches: with the next point at 30 s and an event at 45 s, it adds
  // points for 30 s and 40 s and leaves 50 s as the next.
  for (; energy_next_point <= time; energy_next_point += ENERGY_SERIES_INTERVAL) {
    for (int n = 0; n < zir_state.num_nodes; n++) {
      results_vector_at(figures.series, n, energy_next_point, energy_total_mj(n, energy_next_point));
    }
  }
}

int64_t energy_on_ticks(int n, int64_t now) {
  const energy_node_t& e = energy_nodes[n];
  return e.on_ticks + (e.on ? now - e.since : 0);
}

int64_t energy_radio_ticks(int n, uint8_t state, int64_t now) {
  const energy_node_t& e = energy_nodes[n];
  if (state == RADIO_STATE_OFF) {
    int64_t off = energy_on_ticks(n, now);
    // Off time is what remains: 100 ticks on, with 60 listening, 10 receiving and 5 transmitting,
    // leave 25. Starting at the listen state keeps the recursion one level deep.
    for (uint8_t s = RADIO_STATE_LISTEN; s < RADIO_STATES; s++) off -= energy_radio_ticks(n, s, now);
    return off > 0 ? off : 0;
  }
  return e.radio_ticks[state] + (e.on ? radio_state_ticks(n, state, now) - e.radio_at_on[state] : 0);
}

int64_t energy_switched_ticks(int n, energy_part_t part, int64_t now) {
  const energy_node_t& e = energy_nodes[n];
  return e.part_ticks[part] + ((e.drawing >> part & 1) != 0 ? now - e.part_since[part] : 0);
}

double energy_mcu_active_ticks(int n, int64_t now) {
  const energy_node_t& e = energy_nodes[n];
  const double per_second = static_cast<double>(TICKS_PER_SECOND);
  // The profile's cost per event or task is in seconds of active time, so 200 events at 0.001 s
  // make 0.2 s, here expressed in ticks.
  const double work = static_cast<double>(e.events) * value(POWER_MCU_PER_EVENT) * per_second +
                      static_cast<double>(e.tasks) * value(POWER_MCU_PER_TASK) * per_second;
  const double on = static_cast<double>(energy_on_ticks(n, now));
  return work < on ? work : on;  // an estimate past the time on is the time on
}

double energy_mj(int n, energy_part_t part, int64_t now) {
  switch (part) {
    case ENERGY_RADIO: {
      double sum = 0;
      for (uint8_t s = 0; s < RADIO_STATES; s++) {
        sum += mj(value(radio_current[s]), static_cast<double>(energy_radio_ticks(n, s, now)));
      }
      return sum;
    }
    case ENERGY_MCU: {
      const double active = energy_mcu_active_ticks(n, now);
      // Never negative, since the active time is capped at the time on.
      const double idle = static_cast<double>(energy_on_ticks(n, now)) - active;
      return mj(value(POWER_MCU_ACTIVE), active) + mj(value(POWER_MCU_IDLE), idle);
    }
    default:
      // Only switched parts get here. The radio and the microcontroller hold POWER_ENTRIES in the
      // table, which is no valid index into the profile, so their cases above must stay.
      return mj(value(switched_current[part]), static_cast<double>(energy_switched_ticks(n, part, now)));
  }
}

double energy_total_mj(int n, int64_t now) {
  double sum = 0;
  for (int p = 0; p < ENERGY_PARTS; p++) sum += energy_mj(n, static_cast<energy_part_t>(p), now);
  return sum;
}

double energy_lifetime_first_node(int64_t now) {
  // The battery's energy in millijoules, at the supply voltage throughout.
  const double battery = value(POWER_BATTERY_CAPACITY) * value(POWER_SUPPLY_VOLTAGE) * 1000;
  const double seconds = static_cast<double>(now) / static_cast<double>(TICKS_PER_SECOND);
  double first = NAN;
  for (int n = 0; n < zir_state.num_nodes; n++) {
    const double drawn = energy_total_mj(n, now);
    // Skips nodes that drew nothing, which would otherwise divide by zero; written this way round,
    // the test also skips a NaN.
    if (!(drawn > 0)) continue;
    // A battery of 1000 mJ with 50 mJ drawn in 10 s lasts 1000 * 10 / 50 = 200 s.
    const double lifetime = battery * seconds / drawn;
    // The isnan test lets the first node in, as comparing with NaN is always false.
    if (std::isnan(first) || lifetime < first) first = lifetime;
  }
  return first;
}
