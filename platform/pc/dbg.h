// The table of debug mode names and the parsing of DBG into the mask dbg_modes.
// Runs once on the main thread during start-up; the help text lists the same names.
#pragma once

#include <array>
#include <cstdint>

#include "types/dbg.h"

struct ZIR_dbg_mode_names {
  const char* d_name;  // null in the row that ends the table
  uint64_t d_mode;
};
using dbg_mode = ZIR_dbg_mode_names;

extern const std::array<dbg_mode, 33> dbg_nametab;

void dbg_init();
void dbg_add_modes(const char* modes);
void dbg_add_mode(const char* name);
void dbg_help();
