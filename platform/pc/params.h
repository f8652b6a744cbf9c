// A run's parameters beyond the command line, from the environment: those a component
// declares under a prefix of its own (a MAC's PLEXA_MAC_<NAME>, an application's
// PLEXA_<APP>_<NAME>), each with a default and a range, read once at start-up before any node
// boots. A program that declares none reads no variable at all. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/plexa/wire.h"  // TICKS_PER_SECOND

// A duration parameter holds ticks; it is written as a whole number of ms or s.
inline constexpr int64_t PARAM_MS = TICKS_PER_SECOND / 1000;

enum param_kind_t : uint8_t {
  PARAM_COUNT,     // a whole number, in `unit`
  PARAM_DURATION,  // ticks, given as "250ms" or "2s"
};

struct param_t {
  const char* name;  // what follows the prefix: "CHECK_INTERVAL"
  param_kind_t kind;
  int64_t value;     // the default, which an application may change before the run reads it; then the run's
  int64_t min, max;  // the range, in the unit of value
  const char* unit;  // of a count, for its messages ("bit times"); null for a duration
};

// The parameters of one component: `params` ends with a null pointer, `owner` names the
// component in messages ("the MAC lpl"), and `read`, when given, is called once they are read,
// for what follows from them. Before params_read; a prefix declared again replaces the group
// it had.
void params_declare(const char* prefix, const char* owner, param_t* const* params, void (*read)() = nullptr);
// Reads each declared parameter's variable. A variable under a declared prefix that names
// none of its parameters, or a value that is not a number of the kind in range, is refused with
// one line on stderr and exit -1. Every value in force becomes a run attribute of the results,
// named by the variable less PLEXA_ in lower case ("mac_check_interval").
void params_read();

// The parameter's value read from `text`: 0, or -1 when it is not one of its kind in range.
int params_parse(const param_t& p, const char* text, int64_t* value);
// A value as it is written: "100ms", "2s", "64".
void params_format(const param_t& p, int64_t value, char* text, size_t size);
// Forgets every group; for the tests.
void params_reset();
