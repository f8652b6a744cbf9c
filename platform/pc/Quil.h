// The driver: start-up from the command line, boot scheduling, the run loop, and
// switching nodes on and off. Main thread only.
#pragma once

#include <cstdint>

#include "platform/pc/events.h"
#include "platform/pc/quil_state.h"

struct quil_settings_t {
  int32_t num_nodes_total;
  int32_t num_nodes_start = -1;  // -1: every node boots
  int32_t start_interval = 10;   // boot window in seconds; 0 or less: none
  uint64_t max_run_time = 0;     // ticks; 0: no limit
  int32_t rate_limited = 0;
  const char* rate_constant = "1.0";
  double rate_value = 1.0;       // simulated seconds per real second
  const char* model_name = nullptr;
  const char* lossy_file = nullptr;
  const char* adc_model_name = nullptr;
  const char* eeprom_name = nullptr;
  int32_t radio_kb_rate = 40;
  int32_t gui = 0;               // -gui given; sets GUI_enabled once the line is accepted
};

// What reading the command line came to; only QUIL_ARGS_OK leaves a run to start.
enum quil_args_t {
  QUIL_ARGS_OK,
  QUIL_ARGS_HELP,              // -h or --help before the node count
  QUIL_ARGS_USAGE,             // no argument, an unknown option, or a node count of 0 or less
  QUIL_ARGS_BAD_RATE,          // -l= not above 0; rate_constant holds its text
  QUIL_ARGS_TOO_MANY_NODES,    // above ZIRNODES; num_nodes_total holds the count
};

[[noreturn]] void Quil$help(const char* progname);
[[noreturn]] void Quil$usage(const char* progname);

// A decimal value read as atoi reads it (leading blanks, a sign, the digits up to the
// first other character, 0 without digits), except that a value past the int range is
// INT_MIN or INT_MAX instead of wrapping. Used for every decimal option and the count.
int quil_atoi(const char* text);
// Reads the options and the node count into *settings; prints nothing and never exits, so
// it can be driven with any argument list.
quil_args_t quil_read_arguments(int argc, char** argv, quil_settings_t* settings);
// The same, acting on the outcome: help, usage and the two option errors print their
// lines and exit with -1.
quil_settings_t quil_parse_arguments(int argc, char** argv);
// Steps from signals and sockets to the queue (and the wait for a front end).
void quil_start_up(const quil_settings_t& settings);
void quil_schedule_boots(const quil_settings_t& settings);
void quil_run_loop(const quil_settings_t& settings);  // returns at the time limit
// The paced loop's sleep, in microseconds, after an event at simulated time `now` that
// was handled rtElapsed_us real microseconds into the loop; 0 when the run is not more
// than 10,000 ticks ahead. Defined for every rate, inf included.
int64_t quil_pacing_delay(int64_t rtElapsed_us, double rate_value, int64_t now);
// A rate at which one real microsecond is past every simulated time (inf among them):
// nothing could ever be slept, so the run is not paced.
bool quil_rate_paces_nothing(double rate_value);
int quil_main(int argc, char** argv);

void event_boot_handle(event_t* fevent, ZIR_state_t* fstate);
void quil_start_mote(uint16_t moteID);
void quil_stop_mote(uint16_t moteID);
