// Each node's energy from a known schedule of two nodes run through the real run loop: the
// radio's states (set as the channel sets them), LEDs, ADC and serial port through their
// services, tasks and events, nodes switched off and on. The time of every part in every
// state, to the tick, and the figures priced from them; and the power profile's file, good
// and bad. This binary is its own application: its nodes have LEDs, a serial port and an ADC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/pc/HPLClock.h"
#include "platform/pc/Quil.h"
#include "platform/pc/adc_model.h"
#include "platform/pc/application.h"
#include "platform/pc/energy.h"
#include "platform/pc/hpl.h"
#include "platform/pc/power_profile.h"
#include "platform/pc/quil_state.h"
#include "platform/pc/radio_state.h"
#include "platform/pc/results.h"
#include "system/ADCM.h"
#include "system/LedsC.h"
#include "system/TimerM.h"
#include "system/UARTM.h"
#include "tests/support/node_test.h"

// The services' parts of the node record are tests/support/service_node.cc's.
void Quil$Figures$declare() {}
result_t Quil$StdControl$init() { return LedsC$Leds$init(); }
result_t Quil$StdControl$start() { return SUCCESS; }
result_t Quil$StdControl$stop() { return SUCCESS; }
result_t TimerM$Timer$fired(uint8_t id) { return TimerM$Timer$default$fired(id); }
result_t UARTM$SendMsg$sendDone(ZIR_MsgPtr, result_t) { return SUCCESS; }
result_t ADCM$ADC$dataReady(uint8_t, uint16_t) { return SUCCESS; }

namespace {

constexpr int64_t MS = TICKS_PER_SECOND / 1000;
constexpr int64_t UART_TICKS = (UARTM$FRAME_BYTES + 2) * UARTM$TICKS_PER_BYTE;

// What an event of the schedule does, as its node.
enum Do { LISTEN, RECEIVE, TRANSMIT, RADIO_OFF, RED_ON, RED_OFF, GREEN_ON, YELLOW_ON, ADC, UART, TASKS, STOP, START, END };
struct Step {
  int64_t at;  // ticks
  int node;
  Do what;
};
constexpr int64_t STOP1 = 16000 * MS + ADCM$CONVERSION_TICKS / 2;  // node 1's ADC is still converting
// Node 0 is on from 0 to 40 s and from 50 s; node 1 from 10 s to just after 16 s, stopped while its ADC
// converts and its radio listens: the radio stays listening in radio_state (as a channel that
// lags would leave it), which must cost nothing. The radio listens while node 0 is off, too.
constexpr Step schedule[] = {
    {1000 * MS, 0, LISTEN},     {2000 * MS, 0, RED_ON},   {3000 * MS, 0, GREEN_ON},   {4000 * MS, 0, ADC},     {5000 * MS, 0, RECEIVE},
    {6000 * MS, 0, UART},       {7000 * MS, 0, TASKS},    {9000 * MS, 0, LISTEN},     {10000 * MS, 1, START},  {11000 * MS, 1, LISTEN},
    {12000 * MS, 0, RED_OFF},   {15000 * MS, 1, YELLOW_ON}, {16000 * MS, 1, ADC},     {STOP1, 1, STOP},   {20000 * MS, 0, TRANSMIT},
    {30000 * MS, 0, RADIO_OFF}, {40000 * MS, 0, STOP},    {45000 * MS, 0, LISTEN},    {50000 * MS, 0, START},  {55000 * MS, 0, TASKS},
    {60000 * MS, 0, END},
};

ZIR_Msg uart_msg;

void task() {}

void step_handle(event_t* event, ZIR_state_t*) {
  const Step s = *static_cast<const Step*>(event->data);
  event_cleanup(event);
  switch (s.what) {
    case LISTEN: radio_state_set(s.node, RADIO_STATE_LISTEN); break;
    case RECEIVE: radio_state_set(s.node, RADIO_STATE_RECEIVE); break;
    case TRANSMIT: radio_state_set(s.node, RADIO_STATE_TRANSMIT); break;
    case RADIO_OFF: radio_state_set(s.node, RADIO_STATE_OFF); break;
    case RED_ON: LedsC$Leds$redOn(); break;
    case RED_OFF: LedsC$Leds$redOff(); break;
    case GREEN_ON: LedsC$Leds$greenOn(); break;
    case YELLOW_ON: LedsC$Leds$yellowOn(); break;
    case ADC: ASSERT_EQ(ADCM$ADC$getData(1), SUCCESS); break;
    case UART: ASSERT_EQ(UARTM$SendMsg$send(ZIR_UART_ADDR, 2, &uart_msg), SUCCESS); break;
    case TASKS: ZIR_post(task), ZIR_post(task); break;
    case STOP: quil_stop_mote(static_cast<uint16_t>(s.node)); break;
    case START: quil_start_mote(static_cast<uint16_t>(s.node)); break;
    case END: break;
  }
}

// The schedule as stretches: per node, part (or radio state) and [from, to) in ticks.
struct Stretch {
  int node;
  int what;  // an energy_part_t for the switched parts, 100 + a radio state, 200 for on
  int64_t from, to;
};
constexpr int ON = 200;
constexpr int RADIO = 100;
const std::vector<Stretch> stretches = {
    {0, ON, 0, 40000 * MS},
    {0, ON, 50000 * MS, 60000 * MS},
    {1, ON, 10000 * MS, STOP1},
    {0, RADIO + RADIO_STATE_LISTEN, 1000 * MS, 5000 * MS},
    {0, RADIO + RADIO_STATE_RECEIVE, 5000 * MS, 9000 * MS},
    {0, RADIO + RADIO_STATE_LISTEN, 9000 * MS, 20000 * MS},
    {0, RADIO + RADIO_STATE_TRANSMIT, 20000 * MS, 30000 * MS},
    {0, RADIO + RADIO_STATE_LISTEN, 50000 * MS, 60000 * MS},
    {1, RADIO + RADIO_STATE_LISTEN, 11000 * MS, STOP1},
    {0, ENERGY_LED_RED, 2000 * MS, 12000 * MS},
    {0, ENERGY_LED_GREEN, 3000 * MS, 40000 * MS},  // cut by the stop; the restart's init finds it off
    {1, ENERGY_LED_YELLOW, 15000 * MS, STOP1},
    {0, ENERGY_ADC, 4000 * MS, 4000 * MS + ADCM$CONVERSION_TICKS},
    {1, ENERGY_ADC, 16000 * MS, STOP1},
    {0, ENERGY_UART, 6000 * MS, 6000 * MS + UART_TICKS},
};
// The events each node handles while on (its ADC's and serial port's ends among them), and
// its tasks: node 0's last event is the end itself; node 1's ADC ends after its stop.
const std::vector<std::vector<int64_t>> events = {
    {1000 * MS, 2000 * MS, 3000 * MS, 4000 * MS, 4000 * MS + ADCM$CONVERSION_TICKS, 5000 * MS, 6000 * MS, 7000 * MS,
     9000 * MS, 6000 * MS + UART_TICKS, 12000 * MS, 20000 * MS, 30000 * MS, 40000 * MS, 55000 * MS, 60000 * MS},
    {11000 * MS, 15000 * MS, 16000 * MS, STOP1}};
const std::vector<std::vector<int64_t>> tasks = {{7000 * MS, 7000 * MS, 55000 * MS, 55000 * MS}, {}};

int64_t ticks_of(int node, int what, int64_t until) {
  int64_t sum = 0;
  for (const Stretch& s : stretches) {
    if (s.node == node && s.what == what && s.from < until) sum += std::min(s.to, until) - s.from;
  }
  return sum;
}

// Counted when the run passes `until`: the points of the series are taken before the events
// at their time, the end's figures after its event.
int64_t count_before(const std::vector<int64_t>& times, int64_t until, bool at_too) {
  int64_t n = 0;
  for (int64_t t : times) n += t < until || (at_too && t == until);
  return n;
}

power_profile_t test_profile() {
  power_profile_t p{};
  const double values[POWER_ENTRIES] = {3.0, 1000 * 3.6, 1e-6, 10e-3, 20e-3, 30e-3, 2e-3, 3e-6,
                                        100e-6, 10e-6, 1e-3, 2e-3, 3e-3, 0.7e-3, 0.9e-3};
  for (int i = 0; i < POWER_ENTRIES; i++) p.value[i] = values[i];
  return p;
}

double mj(double amperes, int64_t ticks) { return amperes * 3.0 * static_cast<double>(ticks) / TICKS_PER_SECOND * 1000; }

struct Expected {
  int64_t on, radio[RADIO_STATES], parts[ENERGY_PARTS];
  int64_t events, tasks;
  double mj[ENERGY_PARTS], total;
};

Expected expected(int node, int64_t until, bool at_too) {
  const power_profile_t p = test_profile();
  Expected e{};
  e.on = ticks_of(node, ON, until);
  int64_t radio_on = 0;
  for (int s = RADIO_STATE_LISTEN; s < RADIO_STATES; s++) radio_on += e.radio[s] = ticks_of(node, RADIO + s, until);
  e.radio[RADIO_STATE_OFF] = e.on - radio_on;
  for (int part = ENERGY_LED_RED; part < ENERGY_PARTS; part++) e.parts[part] = ticks_of(node, part, until);
  e.events = count_before(events[node], until, at_too);
  e.tasks = count_before(tasks[node], until, at_too);
  const double active = static_cast<double>(e.events) * 40 + static_cast<double>(e.tasks) * 400;  // 10 and 100 us
  const power_entry_t radio_entry[] = {POWER_RADIO_OFF, POWER_RADIO_LISTEN, POWER_RADIO_RECEIVE, POWER_RADIO_TRANSMIT};
  for (int s = 0; s < RADIO_STATES; s++) e.mj[ENERGY_RADIO] += mj(p.value[radio_entry[s]], e.radio[s]);
  e.mj[ENERGY_MCU] = p.value[POWER_MCU_ACTIVE] * 3.0 * active / TICKS_PER_SECOND * 1000 +
                     p.value[POWER_MCU_IDLE] * 3.0 * (static_cast<double>(e.on) - active) / TICKS_PER_SECOND * 1000;
  const power_entry_t switched[] = {POWER_LED_RED_ON, POWER_LED_GREEN_ON, POWER_LED_YELLOW_ON, POWER_ADC_CONVERTING,
                                    POWER_UART_SENDING};
  for (int part = ENERGY_LED_RED; part < ENERGY_PARTS; part++) {
    e.mj[part] = mj(p.value[switched[part - ENERGY_LED_RED]], e.parts[part]);
  }
  for (double m : e.mj) e.total += m;
  return e;
}

const results_figure_t* figure(const char* name) {
  for (int i = 0; i < results_figure_count(); i++) {
    if (std::string(results_figures()[i].module) == "Energy" && results_figures()[i].name == std::string(name)) {
      return &results_figures()[i];
    }
  }
  return nullptr;
}

class Energy : public testing::Test {
 protected:
  void SetUp() override {
    node_test_reset(2);
    radio_state_reset();
    results_reset();
    energy_reset();
    static adc_model* generic = [] {
      adc_model* m = create_generic_adc_model();
      m->init();
      return m;
    }();
    zir_state.adc = generic;
    results_record(true);
    energy_measure(test_profile());
    for (const Step& s : schedule) {
      event_t* event = event_alloc();
      event->time = s.at;
      event->mote = s.node;
      event->force = s.what == START || s.what == LISTEN;  // the radio may change while its node is off
      auto* data = static_cast<Step*>(event_record_beside(event, sizeof(Step)));
      *data = s;
      event->data = data;
      event->handle = step_handle;
      event->cleanup = event_total_cleanup;
      queue_insert_event(&zir_state.queue, event);
    }
    quil_start_mote(0);
  }
  void TearDown() override {
    node_test_reset(2);
    radio_state_reset();
    results_reset();
    energy_reset();
  }
};

TEST_F(Energy, EveryPartsTimeInEveryStateAndItsEnergy) {
  quil_settings_t settings{};
  settings.num_nodes_total = 2;
  settings.max_run_time = 60000 * MS;
  quil_run_loop(settings);  // the measured loop, ended by the event at the limit
  ASSERT_EQ(zir_now(), 60000 * MS);
  results_fill_at_end();

  for (int n = 0; n < 2; n++) {
    SCOPED_TRACE(n);
    const Expected e = expected(n, zir_now(), true);
    EXPECT_EQ(energy_on_ticks(n, zir_now()), e.on);
    for (uint8_t s = 0; s < RADIO_STATES; s++) EXPECT_EQ(energy_radio_ticks(n, s, zir_now()), e.radio[s]) << int{s};
    for (int p = ENERGY_LED_RED; p < ENERGY_PARTS; p++) {
      EXPECT_EQ(energy_switched_ticks(n, static_cast<energy_part_t>(p), zir_now()), e.parts[p]) << p;
    }
    EXPECT_EQ(figure("on_time")->counts[n], e.on);
    EXPECT_EQ(figure("mcu_events")->counts[n], e.events);
    EXPECT_EQ(figure("mcu_tasks")->counts[n], e.tasks);
    const char* names[] = {"energy_radio", "energy_mcu", "energy_led_red", "energy_led_green", "energy_led_yellow",
                           "energy_adc", "energy_uart"};
    for (int p = 0; p < ENERGY_PARTS; p++) EXPECT_NEAR(figure(names[p])->values[n], e.mj[p], 1e-9 * e.total) << names[p];
    EXPECT_NEAR(figure("energy_total")->values[n], e.total, 1e-12 * e.total);
  }
  // The hand-made schedule's own figures, so that a slip in the model above shows too.
  EXPECT_EQ(expected(0, zir_now(), true).radio[RADIO_STATE_OFF], 11000 * MS);
  EXPECT_EQ(expected(0, zir_now(), true).events, 16);
  EXPECT_EQ(expected(1, zir_now(), true).radio[RADIO_STATE_OFF], 1000 * MS);

  // The series: every node's total at every 10 s, taken before the events of that time.
  const results_series_t* series = figure("energy_total_series")->series;
  for (int n = 0; n < 2; n++) {
    SCOPED_TRACE(n);
    ASSERT_EQ(series[n].size, 6);
    for (int k = 0; k < 6; k++) {
      const int64_t t = (k + 1) * ENERGY_SERIES_INTERVAL;
      EXPECT_EQ(series[n].points[k].time, t);
      EXPECT_NEAR(series[n].points[k].value, expected(n, t, false).total, 1e-12 * expected(n, t, false).total) << k;
    }
  }
  EXPECT_EQ(std::string(figure("energy_total")->unit), "mJ");

  // Node 0 drew the most: its battery of 1000 mAh at 3 V lasts 10,800,000 mJ / its power.
  const double power0 = expected(0, zir_now(), true).total / 60;
  EXPECT_NEAR(*figure("lifetime_first_node")->values, 1000 * 3.6 * 3.0 * 1000 / power0, 1e-6);
  EXPECT_GT(expected(0, zir_now(), true).total, expected(1, zir_now(), true).total);
}

// An estimate that would keep the microcontroller busy for longer than the node was on is
// the time it was on; a node that never came on drew nothing.
TEST_F(Energy, TheMicrocontrollerIsNeverActiveForLongerThanItIsOn) {
  power_profile_t busy = test_profile();
  busy.value[POWER_MCU_PER_TASK] = 3600;
  energy_measure(busy);
  quil_settings_t settings{};
  settings.num_nodes_total = 2;
  settings.max_run_time = 8000 * MS;
  quil_run_loop(settings);
  EXPECT_EQ(energy_mcu_active_ticks(0, zir_now()), static_cast<double>(zir_now()));
  EXPECT_EQ(energy_mj(0, ENERGY_MCU, zir_now()), mj(busy.value[POWER_MCU_ACTIVE], zir_now()));
  EXPECT_EQ(energy_total_mj(1, zir_now()), 0);
}

// ---- the profile's file ----------------------------------------------------------------

std::string write_file(const std::string& text) {
  char path[] = "/tmp/plexa-power-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

// Every entry of the default profile, as text, in the file's own syntax.
std::string default_text() {
  std::string text;
  for (const power_entry_info_t& e : power_entries) {
    char line[128];
    std::snprintf(line, sizeof line, "%s = %g %s\n", e.name, e.fallback, e.unit);
    text += line;
  }
  return text;
}

TEST(PowerProfile, AFileWithEveryEntryInAnyOfItsUnits) {
  const std::string path = write_file(
      "# a profile\n\n supply.voltage=3300mV  # two cells\nbattery.capacity = 2.5 Ah\r\nradio.off = 800 nA\n"
      "radio.listen = 0.0055 A\nradio.receive = 5.5mA\nradio.transmit = 1.5e1 mA\nmcu.active = 1 mA\n"
      "mcu.idle = 1.5 \u00b5A\nmcu.per_task = 0.05 ms\nmcu.per_event = 12 \u03bcs\nled_red.on = 2 mA\nled_green.on = 0 mA\n"
      "led_yellow.on = 3 mA\nadc.converting = 500 uA\nuart.sending = 0.25 mA\n");
  power_profile_t p{};
  char error[256] = "";
  ASSERT_EQ(power_read_profile(path.c_str(), &p, error, sizeof error), 0) << error;
  const double want[POWER_ENTRIES] = {3.3, 9000, 8e-7, 5.5e-3, 5.5e-3, 15e-3, 1e-3, 1.5e-6,
                                      5e-5, 12e-6, 2e-3, 0, 3e-3, 5e-4, 2.5e-4};
  for (int i = 0; i < POWER_ENTRIES; i++) EXPECT_NEAR(p.value[i], want[i], 1e-12 * want[i]) << power_entries[i].name;
  unlink(path.c_str());

  // The default profile written out reads back as the default.
  const std::string defaults = write_file(default_text());
  ASSERT_EQ(power_read_profile(defaults.c_str(), &p, error, sizeof error), 0) << error;
  char read[2048], built_in[2048];
  power_profile_text(p, read, sizeof read);
  power_profile_text(power_default_profile(), built_in, sizeof built_in);
  EXPECT_STREQ(read, built_in);
  unlink(defaults.c_str());
}

TEST(PowerProfile, EveryFaultIsOneLineWithItsFileAndLine) {
  const std::string good = default_text();
  auto replaced = [&](const std::string& entry, const std::string& line) {
    std::string text = good;
    const size_t at = text.find(entry + " = ");
    text.replace(at, text.find('\n', at) - at, line);
    return text;
  };
  const struct {
    std::string text;
    std::string error;  // after "FILE"
  } cases[] = {
      {"# only a comment\n" + good + "radio.listen 6 mA\n", ":17: expected part.state = number unit, not \"radio.listen 6 mA\""},
      {replaced("radio.listen", "radio.sleep = 1 uA"), ":4: no entry of a profile is called \"radio.sleep\""},
      {good + "radio.listen = 7 mA\n", ":16: radio.listen is given twice (first on line 4)"},
      {replaced("radio.listen", "radio.listen = six mA"), ":4: radio.listen: \"six mA\" is not a number"},
      {replaced("radio.listen", "radio.listen = nan mA"), ":4: radio.listen: \"nan mA\" is not a number"},
      {replaced("radio.listen", "radio.listen = 0x10 mA"), ":4: radio.listen: \"x10 mA\" is not a unit of a current (A, mA, uA or nA)"},
      {replaced("radio.listen", "radio.listen = 1e999 mA"), ":4: radio.listen: 1e999 is out of range"},
      {replaced("radio.listen", "radio.listen = -6 mA"), ":4: radio.listen cannot be negative (-6 mA)"},
      {replaced("radio.listen", "radio.listen = 6"), ":4: radio.listen = 6: give a current in A, mA, uA or nA"},
      {replaced("radio.listen", "radio.listen = 6 mV"), ":4: radio.listen: \"mV\" is not a unit of a current (A, mA, uA or nA)"},
      {replaced("radio.listen", "radio.listen = 6 mA 7"), ":4: radio.listen: \"mA 7\" is not a unit of a current (A, mA, uA or nA)"},
      {replaced("supply.voltage", "supply.voltage = 0 V"), ":1: supply.voltage must be above 0, not 0 V"},
      {replaced("supply.voltage", "supply.voltage = -3 V"), ":1: supply.voltage must be above 0, not -3 V"},
      {replaced("battery.capacity", "battery.capacity = 0 mAh"), ":2: battery.capacity must be above 0, not 0 mAh"},
      {replaced("mcu.per_task", "mcu.per_task = -1 us"), ":9: mcu.per_task cannot be negative (-1 us)"},
      {replaced("mcu.per_task", "mcu.per_task = 1 uA"), ":9: mcu.per_task: \"uA\" is not a unit of a time (s, ms or us)"},
      {replaced("radio.transmit", "") + "", ": missing radio.transmit (a profile gives every entry)"},
      {"", ": missing supply.voltage, battery.capacity, radio.off, radio.listen, radio.receive, radio.transmit, "
           "mcu.active, mcu.idle, mcu.per_task, mcu.per_event, led_red.on, led_green.on, led_yellow.on, "
           "adc.converting, uart.sending (a profile gives every entry)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string path = write_file(c.text);
    power_profile_t p = power_default_profile();
    const power_profile_t before = p;
    char error[512] = "";
    EXPECT_EQ(power_read_profile(path.c_str(), &p, error, sizeof error), -1);
    EXPECT_EQ(error, path + c.error);
    EXPECT_EQ(p.value, before.value) << "a refused profile changes nothing";
    unlink(path.c_str());
  }
  power_profile_t p;
  char error[256] = "";
  EXPECT_EQ(power_read_profile("/nonexistent/profile", &p, error, sizeof error), -1);
  EXPECT_STREQ(error, "cannot read /nonexistent/profile: No such file or directory");
}

}  // namespace
