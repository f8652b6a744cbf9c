// What each node's parts draw: the time each part spends in each state, priced by the run's
// power profile (PLEXA_POWER) into the Energy figures of a run that records results. The
// radio's times come from radio_state; the services switch the others. Main thread only.
//
// Costs: a run that records nothing pays one test of energy_measuring where a LED, the ADC or
// the serial port changes state and where a task runs. A run that records takes the run
// loop's measured step, which counts each node's events and adds the series' points.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/events.h"
#include "platform/pc/hpl.h"
#include "platform/pc/power_profile.h"
#include "platform/pc/quil_state.h"
#include "platform/pc/radio_state.h"

inline constexpr const char* POWER_VARIABLE = "PLEXA_POWER";

enum energy_part_t : uint8_t {
  ENERGY_RADIO,
  ENERGY_MCU,
  ENERGY_LED_RED,  // the LEDs in the order of LedsC's bits: red, green, yellow
  ENERGY_LED_GREEN,
  ENERGY_LED_YELLOW,
  ENERGY_ADC,
  ENERGY_UART,
  ENERGY_PARTS,
};

// One point of every node's energy_total series this often: ten seconds resolve a node's
// power as its traffic changes (beacons, readings) and keep an hour of 1000 nodes at 360,000
// points, 8.6 MB, far below the series limit.
inline constexpr int64_t ENERGY_SERIES_INTERVAL = 10 * TICKS_PER_SECOND;

struct energy_node_t {
  bool on;                                       // powered: between quil_start_mote and quil_stop_mote
  uint8_t drawing;                               // bit p set: switched part p draws (LED lit, ADC converting, ...)
  int64_t since;                                 // when it last came on
  int64_t on_ticks;                              // time on before `since`
  std::array<int64_t, ENERGY_PARTS> part_since;  // switched parts: when it began to draw
  std::array<int64_t, ENERGY_PARTS> part_ticks;  // switched parts: time drawing, the current stretch not yet
  std::array<int64_t, RADIO_STATES> radio_at_on; // radio_state_ticks when it last came on
  std::array<int64_t, RADIO_STATES> radio_ticks; // the radio's time in each state while on, before `since`
  int64_t events;                                // events and tasks it handled while on: the
  int64_t tasks;                                 // microcontroller's estimated work
};
extern std::array<energy_node_t, ZIRNODES> energy_nodes;
extern bool energy_measuring;     // results are recorded: the services tell of their states
extern int64_t energy_next_point; // the time of the series' next points

// Reads PLEXA_POWER, whatever else the run asks for (a bad profile is one line on stderr and
// exit -1); in a run that records results, notes the profile, declares the figures and turns
// measuring on. Main thread, after results_start and before any node starts.
void energy_start();
const power_profile_t& energy_profile();
// Measures from now on with `profile`, declaring the figures; for the tests.
void energy_measure(const power_profile_t& profile);
// Every node back to off and nothing measured; for the tests.
void energy_reset();

// The driver and the services, each only while energy_measuring. Switching while the node is
// off changes nothing: an off node draws nothing.
void energy_node_on(int n);
void energy_node_off(int n);  // every part stops drawing
void energy_switch(int n, energy_part_t part, bool drawing);
void energy_leds(int n, uint8_t bits);  // LedsC's bits
inline void energy_task();  // a task is about to run as the current node
// The run loop's measured step, before the event popped at `time` is handed on.
inline void energy_event(const event_t* event, int64_t time);
void energy_points(int64_t time);  // the series' points at each interval up to `time`

// Node n's figures as of `now`, a time no earlier than its last change: ticks in a state
// (radio) or drawing (switched parts), ticks on, the microcontroller's estimated active ticks,
// and a part's energy in millijoules.
int64_t energy_on_ticks(int n, int64_t now);
int64_t energy_radio_ticks(int n, uint8_t state, int64_t now);  // off: the time on that is in no other state
int64_t energy_switched_ticks(int n, energy_part_t part, int64_t now);
double energy_mcu_active_ticks(int n, int64_t now);
double energy_mj(int n, energy_part_t part, int64_t now);
double energy_total_mj(int n, int64_t now);
// When the first node of the run would have emptied its battery drawing its average power of
// the run so far, in seconds: min over nodes of capacity x voltage x now / energy. NaN when
// no node has drawn anything.
double energy_lifetime_first_node(int64_t now);

// ---- inline definitions -----------------------------------------------------------------

// The radio channel's clock of bit slots (radio_channel.h), weak: a program without a radio
// has no channel, and looking for its events must not bring one in.
[[gnu::weak]] void event_radio_slot_handle(event_t* event, ZIR_state_t* state);

inline void energy_task() {
  energy_node_t& e = energy_nodes[zir_current_node()];
  if (e.on) e.tasks++;
}

inline void energy_event(const event_t* event, int64_t time) {
  if (time >= energy_next_point) [[unlikely]] energy_points(time);
  energy_node_t& e = energy_nodes[event->mote];
  if (!e.on) return;
  // Not the node's work: the radio channel's clock of bit slots runs for every node (the
  // default radio takes its bits without the microcontroller), and a clock tick of an old
  // programming is dropped unseen.
  if (event->handle == event_radio_slot_handle) return;
  if (event->handle == event_clocktick_handle && static_cast<const clock_tick_data_t*>(event->data)->valid == 0) {
    return;
  }
  e.events++;
}
