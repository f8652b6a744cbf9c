// The debug mode names and the parsing of DBG.
#include "platform/pc/dbg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Turns the comma-separated names in the DBG environment variable into the bit mask dbg_modes.
// dbg_init resets the mask and passes the value to dbg_add_modes, which cuts it into names for
// dbg_add_mode to look up in dbg_nametab. Names apply from left to right, so "all,-am" clears bits
// that "-am,all" leaves set.
ZIR_dbg_mode dbg_modes;

namespace {
// Adds the error bit, so that choosing a single mode turns on DBG_ERROR as well.
constexpr uint64_t with_error(ZIR_dbg_mode mode) { return static_cast<uint64_t>(mode | DBG_ERROR); }
}  // namespace

// The loops below stop at the null name, so a new row goes before it and the array size grows with
// it.
const std::array<dbg_mode, 33> dbg_nametab{{
    {"all", ~uint64_t{0}},
    {"boot", with_error(DBG_BOOT)},
    {"clock", with_error(DBG_CLOCK)},
    {"task", with_error(DBG_TASK)},
    {"sched", with_error(DBG_SCHED)},
    {"sensor", with_error(DBG_SENSOR)},
    {"led", with_error(DBG_LED)},
    {"crypto", with_error(DBG_CRYPTO)},
    {"route", with_error(DBG_ROUTE)},
    {"am", with_error(DBG_AM)},
    {"crc", with_error(DBG_CRC)},
    {"packet", with_error(DBG_PACKET)},
    {"encode", with_error(DBG_ENCODE)},
    {"radio", with_error(DBG_RADIO)},
    {"logger", with_error(DBG_LOG)},
    {"adc", with_error(DBG_ADC)},
    {"i2c", with_error(DBG_I2C)},
    {"uart", with_error(DBG_UART)},
    {"prog", with_error(DBG_PROG)},
    {"sounder", with_error(DBG_SOUNDER)},
    {"time", with_error(DBG_TIME)},
    {"sim", with_error(DBG_SIM)},
    {"queue", with_error(DBG_QUEUE)},
    {"simradio", with_error(DBG_SIMRADIO)},
    {"hardware", with_error(DBG_HARD)},
    {"simmem", with_error(DBG_MEM)},
    {"usr1", with_error(DBG_USR1)},
    {"usr2", with_error(DBG_USR2)},
    {"usr3", with_error(DBG_USR3)},
    {"temp", with_error(DBG_TEMP)},
    {"error", static_cast<uint64_t>(DBG_ERROR)},
    {"none", static_cast<uint64_t>(DBG_NONE)},
    {nullptr, 0},
}};

void dbg_init() {
  dbg_modes = 0;
  const char* value = std::getenv("DBG");
  // Only an unset variable selects the default; one set to empty text adds no name and leaves the
  // mask 0.
  if (value == nullptr) {
    dbg_modes = DBG_DEFAULT;
    return;
  }
  dbg_add_modes(value);
}

// Names are taken from the value as they stand, however long it is: a working copy of a
// fixed size would silently drop or cut the names past its end.
void dbg_add_modes(const char* modes) {
  std::string name;
  for (const char* p = modes;; p++) {
    // The terminator ends a name just as a comma does, so the last one is not lost. Empty pieces
    // are skipped: "am,,crc" adds two names.
    if (*p == ',' || *p == '\0') {
      if (!name.empty()) dbg_add_mode(name.c_str());
      name.clear();
      if (*p == '\0') return;
    } else {
      name.push_back(*p);
    }
  }
}

void dbg_add_mode(const char* name) {
  bool cancel = name[0] == '-';
  if (cancel) name++;
  for (const dbg_mode* row = dbg_nametab.data(); row->d_name != nullptr; row++) {
    if (std::strcmp(row->d_name, name) == 0) {
      if (cancel) {
        dbg_modes = static_cast<ZIR_dbg_mode>(static_cast<uint64_t>(dbg_modes) & ~row->d_mode);
      } else {
        dbg_modes = static_cast<ZIR_dbg_mode>(static_cast<uint64_t>(dbg_modes) | row->d_mode);
      }
      return;
    }
  }
  // An unknown name leaves the mask unchanged, and is printed without its leading minus.
  std::fprintf(stderr, "Warning: Unknown debug option: \"%s\"\n", name);
}

void dbg_help() {
  std::fputs("Known dbg modes: ", stdout);
  for (const dbg_mode* row = dbg_nametab.data(); row->d_name != nullptr; row++) {
    std::fputs(row->d_name, stdout);
    // row[1] stays inside the table, since the loop ends before the null row.
    if (row[1].d_name != nullptr) std::fputs(", ", stdout);
  }
  std::fputs("\n", stdout);
}
