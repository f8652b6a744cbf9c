// The driver: command line and start-up, boot scheduling, the run loop, and switching
// nodes on and off. Everything here runs on the main thread.
#include "platform/pc/Quil.h"

#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/pc/adc_model.h"
#include "platform/pc/application.h"
#include "platform/pc/dbg.h"
#include "platform/pc/eeprom.h"
#include "platform/pc/energy.h"
#include "platform/pc/event_queue_run.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/hardware.h"
#include "platform/pc/params.h"
#include "platform/pc/random.h"
#include "platform/pc/records.h"
#include "platform/pc/results.h"
#include "platform/pc/results_run.h"
#include "platform/pc/rfm_model.h"
#include "platform/pc/spatial_model.h"
#include "platform/pc/zir.h"
#include "system/sched.h"
#include "types/dbg.h"

void Quil$help(const char* progname) {
  std::fprintf(stderr, "Usage: %s [options] num_nodes\n", progname);
  std::fputs("  [options] are:\n", stderr);
  std::fputs("  -h, --help        Display this message.\n", stderr);
  std::fputs("  -gui              pauses simulation waiting for GUI to connect\n", stderr);
  std::fputs("  -a=<model>        specifies ADC model (generic is default)\n", stderr);
  std::fputs("                    options: generic random\n", stderr);
  std::fputs("  -b=<sec>          motes boot over first <sec> seconds (default 10)\n", stderr);
  std::fputs("  -e=<file>         use <file> for eeprom; otherwise anonymous file is used\n", stderr);
  std::fputs("  -l=<scale>        run sim at <scale> times real time (fp constant)\n", stderr);
  std::fputs("  -r=<model>        specifies a radio model (simple is default)\n", stderr);
  std::fputs("                    options: simple lossy\n", stderr);
  std::fputs("  -rf=<file>        specifies file for lossy mode (lossy.nss is default)\n", stderr);
  std::fputs("                    implicitly selects lossy model\n", stderr);
  std::fputs("  -s=<num>          only boot <num> of nodes\n", stderr);
  std::fputs("  -t=<sec>          run simulation for <sec> virtual seconds\n", stderr);
  if (ZIRNODES == 1000) {
    std::fputs("  num_nodes         number of nodes to simulate\n", stderr);
  } else {
    // A build with another limit says so where the node count is explained; the default
    // build's help stays the text that users and their scripts know.
    std::fprintf(stderr, "  num_nodes         number of nodes to simulate, 1 to %d in this build\n", ZIRNODES);
  }
  std::fputs("\n", stderr);
  dbg_help();
  std::fflush(stdout);  // the mode list sits between the two halves on a shared terminal
  std::fputs("\n", stderr);
  zir_exit(-1);
}

void Quil$usage(const char* progname) {
  std::fprintf(stderr, "Usage: %s [-h|--help] [options] num_nodes_total\n", progname);
  zir_exit(-1);
}

namespace {
bool starts_with(const char* arg, const char* prefix) {
  return std::strncmp(arg, prefix, std::strlen(prefix)) == 0;
}
}  // namespace

int quil_atoi(const char* text) {
  // atoi is strtol cast to int, and the cast is what wraps: strtol itself saturates at
  // the long range, which holds the int range.
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

quil_args_t quil_read_arguments(int argc, char** argv, quil_settings_t* settings) {
  quil_settings_t& s = *settings;
  s = quil_settings_t{};
  if (argc < 2) return QUIL_ARGS_USAGE;
  for (int i = 1; i < argc - 1; i++) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      return QUIL_ARGS_HELP;
    } else if (std::strcmp(arg, "-gui") == 0) {
      s.gui = 1;
    } else if (starts_with(arg, "-a=")) {
      s.adc_model_name = arg + 3;
    } else if (starts_with(arg, "-b=")) {
      s.start_interval = quil_atoi(arg + 3);
    } else if (starts_with(arg, "-ef=")) {
      s.eeprom_name = arg + 4;
    } else if (starts_with(arg, "-l=")) {
      s.rate_limited = 1;
      s.rate_constant = arg + 3;
      s.rate_value = std::atof(s.rate_constant);
      if (!(s.rate_value > 0)) return QUIL_ARGS_BAD_RATE;
    } else if (starts_with(arg, "-r=")) {
      s.model_name = arg + 3;
    } else if (starts_with(arg, "-rf=")) {
      s.model_name = "lossy";
      s.lossy_file = arg + 4;
    } else if (starts_with(arg, "-s=")) {
      s.num_nodes_start = quil_atoi(arg + 3);
    } else if (starts_with(arg, "-t=")) {
      // Widened before the product, so a negative count is a limit never reached.
      s.max_run_time = static_cast<uint64_t>(int64_t{quil_atoi(arg + 3)} * TICKS_PER_SECOND);
    } else {
      return QUIL_ARGS_USAGE;
    }
  }
  s.num_nodes_total = quil_atoi(argv[argc - 1]);
  if (s.num_nodes_total <= 0) return QUIL_ARGS_USAGE;
  if (s.num_nodes_start < 0 || s.num_nodes_start > s.num_nodes_total) s.num_nodes_start = s.num_nodes_total;
  if (s.num_nodes_total > ZIRNODES) return QUIL_ARGS_TOO_MANY_NODES;
  return QUIL_ARGS_OK;
}

quil_settings_t quil_parse_arguments(int argc, char** argv) {
  const char* progname = argc > 0 && argv[0] != nullptr ? argv[0] : "plexa";
  quil_settings_t s;
  switch (quil_read_arguments(argc, argv, &s)) {
    case QUIL_ARGS_OK:
      break;
    case QUIL_ARGS_HELP:
      Quil$help(progname);
    case QUIL_ARGS_USAGE:
      Quil$usage(progname);
    case QUIL_ARGS_BAD_RATE:
      std::fprintf(stderr, "SIM: Invalid rate constant: %s.\n", s.rate_constant);
      zir_exit(-1);
    case QUIL_ARGS_TOO_MANY_NODES:
      std::fprintf(stderr, "Quil: I am compiled for maximum of %d nodes and you have specified %d nodes.\n",
                   ZIRNODES, s.num_nodes_total);
      std::fputs("Quil: Exiting...\n", stderr);
      zir_exit(-1);
  }
  if (s.gui) GUI_enabled = 1;
  return s;
}

void quil_start_up(const quil_settings_t& s) {
  init_signals();
  initializeSockets();
  zir_state.num_nodes = static_cast<zir_node_int_t>(s.num_nodes_total);

  if (s.model_name == nullptr || std::strcmp(s.model_name, "simple") == 0) {
    zir_state.rfm = create_simple_model();
  } else if (std::strcmp(s.model_name, "lossy") == 0) {
    zir_state.rfm = create_lossy_model(s.lossy_file);
  } else {
    std::fprintf(stderr, "SIM: Don't recognize RFM model type %s.\n", s.model_name);
    zir_exit(-1);
  }

  if (s.adc_model_name == nullptr || std::strcmp(s.adc_model_name, "generic") == 0) {
    zir_state.adc = create_generic_adc_model();
  } else if (std::strcmp(s.adc_model_name, "random") == 0) {
    zir_state.adc = create_random_adc_model();
  } else {
    std::fprintf(stderr, "SIM: Bad ADC model name: %s\n", s.adc_model_name);
    zir_exit(-1);
  }

  // The store's answer is not examined: a run without a backing file still runs.
  if (s.eeprom_name != nullptr) {
    namedEEPROM(s.eeprom_name, s.num_nodes_total, DEFAULT_EEPROM_SIZE);
  } else {
    anonymousEEPROM(s.num_nodes_total, DEFAULT_EEPROM_SIZE);
  }
  dbg_clear(DBG_SIM | DBG_BOOT, "SIM: EEPROM system initialized.\n");

  zir_state.space = create_simple_spatial_model();
  zir_state.radio_kb_rate = s.radio_kb_rate;
  zir_state_model_init();
  init_hardware();
  queue_init(&zir_state.queue);
  dbg_clear(DBG_SIM, "SIM: event queue initialized.\n");

  if (GUI_enabled) {
    waitForGuiConnection();
    PlexaInitEvent init;
    nmemset(&init, 0, sizeof init);
    init.numMotes = s.num_nodes_total;
    sendPlexaEvent(0xffff, AM_PLEXAINITEVENT, 0, &init);
  }
}

// All boot times are drawn and announced before any boot event is scheduled.
void quil_schedule_boots(const quil_settings_t& s) {
  for (int i = 0; i < s.num_nodes_start; i++) {
    int64_t r = zir_rand();
    if (s.start_interval > 0) r %= int64_t{s.start_interval} * TICKS_PER_SECOND;
    int64_t boot_time = i + r;
    zir_state.node_state[i].time = boot_time;
    dbg_clear(DBG_SIM | DBG_USR3, "SIM: Time for mote %lli initialized to %lli.\n", static_cast<long long>(i),
              static_cast<long long>(boot_time));
  }
  for (int i = 0; i < s.num_nodes_start; i++) {
    event_t* ev = event_alloc();
    ev->mote = i;
    ev->time = zir_state.node_state[i].time;
    ev->force = 1;  // a node is off until it boots
    ev->data = nullptr;
    ev->handle = event_boot_handle;
    ev->cleanup = event_default_cleanup;
    queue_insert_event(&zir_state.queue, ev);
    if (dbg_active(DBG_BOOT)) {
      char buf[128];
      printOtherTime(buf, sizeof buf, ev->time);
      dbg(DBG_BOOT, "BOOT: Scheduling for boot at %s.\n", buf);
    }
  }
}

namespace {
// The limit is tested against the last handled event's time, so the first event at or
// after it is still handled, and the tasks it posts are not run. 0 is no limit.
inline bool time_is_up(uint64_t max_run_time) {
  return max_run_time != 0 && static_cast<uint64_t>(zir_now()) >= max_run_time;
}

// One step of the loop; false when the queue was empty and nothing was handled. Inlined in
// both loops: it runs once per event.
template <bool measured>
[[gnu::always_inline]] inline bool run_one_event(event_queue_t* queue) {
  while (ZIRH_task_pending()) {
    if constexpr (measured) energy_task();
    (void)ZIRH_run_task_uncounted();
  }
  if (queue_run_next_event<measured>(queue)) return true;
  // Nothing moves until another thread inserts an event, so wait for that, not spin.
  queue_wait_for_event(queue);
  return false;
}

int64_t elapsed_us(const timeval& from, const timeval& to) {
  return (int64_t{to.tv_usec} - from.tv_usec) + (int64_t{to.tv_sec} - from.tv_sec) * 1000000;
}

// A run whose results are asked for sleeps in slices, so that a signal asking for them is
// seen within one, and leaves the sleep for the event that writes them.
void pace(int64_t delay_us) {
  constexpr int64_t slice_us = 100000;
  if (!results_wanted()) {
    usleep(static_cast<useconds_t>(delay_us));
    return;
  }
  for (; delay_us > 0 && !results_requested(); delay_us -= slice_us) {
    usleep(static_cast<useconds_t>(delay_us < slice_us ? delay_us : slice_us));
  }
}
}  // namespace

int64_t quil_pacing_delay(int64_t rtElapsed_us, double rate_value, int64_t now) {
  // The simulated time that should have passed by now, in floating point as the product
  // is taken: 4 x elapsed is exact there. nan (no time at an infinite rate) and anything
  // past the int64 range is a time that the run cannot be ahead of.
  double target = static_cast<double>(rtElapsed_us) * 4 * rate_value;
  if (!(target < 0x1p63)) return 0;
  int64_t rtElapsed = target < -0x1p63 ? INT64_MIN : static_cast<int64_t>(target);
  if (now <= rtElapsed) return 0;
  // The lead fits in 64 bits unsigned whatever the two values are.
  uint64_t diffVal = static_cast<uint64_t>(now) - static_cast<uint64_t>(rtElapsed);
  return diffVal > 10000 ? static_cast<int64_t>(diffVal / 4) : 0;
}

bool quil_rate_paces_nothing(double rate_value) { return !(4 * rate_value < 0x1p63); }

namespace {
// A loop of its own for a run that measures its energy, so that one that does not pays nothing.
template <bool measured>
void run_loop(const quil_settings_t& s) {
  event_queue_t* queue = &zir_state.queue;
  const bool unpaced = !s.rate_limited || quil_rate_paces_nothing(s.rate_value);
  if (recordsOffered) setRecordsLimit(s.max_run_time == 0 ? UINT64_MAX : s.max_run_time);
  if (recordsOffered && unpaced) {
    // The loop stops where figure records are due as well as at the limit: one comparison a
    // step, as without records.
    for (;;) {
      while (static_cast<uint64_t>(zir_now()) < recordsStop.load(std::memory_order_relaxed)) {
        run_one_event<measured>(queue);
      }
      if (time_is_up(s.max_run_time)) return;
      sendDueFigureRecords();
    }
  }
  if (unpaced) {
    // Each case its own loop, so that a step makes one test of the time at most.
    const uint64_t limit = s.max_run_time;
    if (limit == 0) {
      for (;;) run_one_event<measured>(queue);
    }
    while (!time_is_up(limit)) run_one_event<measured>(queue);  // limit is not 0 here: one comparison
    return;
  }
  timeval startTime;
  timeval thisTime;
  gettimeofday(&startTime, nullptr);
  gettimeofday(&thisTime, nullptr);
  while (!time_is_up(s.max_run_time)) {
    if (!run_one_event<measured>(queue)) continue;
    if (recordsOffered && static_cast<uint64_t>(zir_now()) >= recordsStop.load(std::memory_order_relaxed) &&
        !time_is_up(s.max_run_time)) {
      sendDueFigureRecords();
    }
    gettimeofday(&thisTime, nullptr);
    int64_t delay = quil_pacing_delay(elapsed_us(startTime, thisTime), s.rate_value, zir_now());
    if (delay > 0) pace(delay);
  }
}
}  // namespace

void quil_run_loop(const quil_settings_t& s) {
  if (energy_measuring) return run_loop<true>(s);
  run_loop<false>(s);
}

int quil_main(int argc, char** argv) {
  zir_output_init();
  const char* progname = argc > 0 && argv[0] != nullptr ? argv[0] : "plexa";
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) Quil$help(progname);
  if (argc < 2) Quil$usage(progname);
  dbg_init();
  quil_settings_t settings = quil_parse_arguments(argc, argv);
  recordsOffered = QUIL_offers_records();
  // Before anything draws from rand(), and before the application declares its figures.
  results_start(argc, argv, settings);
  // A run that waits for a front end (-gui) keeps its figures for the records it may ask for,
  // results file or not; one without -gui only when a file is asked for, so that a batch run
  // pays nothing for them.
  if (recordsOffered && settings.gui) results_record(true);
  // The application's parameters, then its figures, which may follow from them (its MAC's).
  if (Quil$Parameters$declare != nullptr) Quil$Parameters$declare();
  Quil$Figures$declare();
  params_read();
  energy_start();
  quil_start_up(settings);
  quil_schedule_boots(settings);
  quil_run_loop(settings);
  // The file is in place before the line that says the run is over.
  const int status = results_finish();
  flockfile(stdout);
  std::printf("Simulation of %i motes completed.\n", settings.num_nodes_total);
  zir_exit(status);
}

void event_boot_handle(event_t* fevent, ZIR_state_t* fstate) {
  (void)fevent;  // the record stays allocated: nothing refers to it again
  (void)fstate;
  if (dbg_active(DBG_BOOT)) {  // the time text is built only to be printed
    char buf[128];
    printTime(buf, sizeof buf);
    dbg(DBG_BOOT, "BOOT: Mote booting at time %s.\n", buf);
  }
  quil_start_mote(static_cast<uint16_t>(zir_current_node()));
}

void quil_start_mote(uint16_t moteID) {
  if (moteID >= zir_state.num_nodes || zir_state.moteOn[moteID]) return;
  __kolt_quil_initialise(moteID);
  zir_state.moteOn[moteID] = true;
  if (energy_measuring) energy_node_on(moteID);
  zir_make_current(moteID);
  zir_state.node_state[moteID].time = zir_now();
  Quil$StdControl$init();
  Quil$StdControl$start();
  while (ZIRH_run_next_task()) {
  }
}

void quil_stop_mote(uint16_t moteID) {
  if (moteID >= zir_state.num_nodes || !zir_state.moteOn[moteID]) return;
  zir_state.moteOn[moteID] = false;
  if (energy_measuring) energy_node_off(moteID);
  zir_make_current(moteID);
  zir_state.node_state[moteID].time = zir_now();
  Quil$StdControl$stop();  // its tasks run at the loop's next drain
}

ZIR_MsgPtr Quil$UARTReceiveMsg$default$receive(ZIR_MsgPtr msg) { return msg; }
ZIR_MsgPtr Quil$RadioReceiveMsg$default$receive(ZIR_MsgPtr msg) { return msg; }

ZIR_MsgPtr QUIL_received_uart(ZIR_MsgPtr packet) {
  packet->crc = 1;  // a packet handed to a node arrived whole
  return QUIL_has_uart_hook() ? Quil$UARTReceiveMsg$receive(packet) : Quil$UARTReceiveMsg$default$receive(packet);
}

ZIR_MsgPtr QUIL_received_radio(ZIR_MsgPtr packet) {
  packet->crc = 1;
  return QUIL_has_radio_hook() ? Quil$RadioReceiveMsg$receive(packet) : Quil$RadioReceiveMsg$default$receive(packet);
}

void* nmemset(void* to, int val, size_t n) {
  auto* bytes = static_cast<unsigned char*>(to);
  for (size_t i = 0; i < n; i++) bytes[i] = static_cast<unsigned char>(val);
  return to;
}
