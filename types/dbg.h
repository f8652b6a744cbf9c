// Debug modes and the two message functions through which everything is printed.
// Any thread may print; the mask is set once by dbg_init before other threads exist.
#pragma once

#include <cstdint>

using ZIR_dbg_mode = int64_t;

inline constexpr ZIR_dbg_mode DBG_BOOT = ZIR_dbg_mode{1} << 0;
inline constexpr ZIR_dbg_mode DBG_CLOCK = ZIR_dbg_mode{1} << 1;
inline constexpr ZIR_dbg_mode DBG_TASK = ZIR_dbg_mode{1} << 2;
inline constexpr ZIR_dbg_mode DBG_SCHED = ZIR_dbg_mode{1} << 3;
inline constexpr ZIR_dbg_mode DBG_SENSOR = ZIR_dbg_mode{1} << 4;
inline constexpr ZIR_dbg_mode DBG_LED = ZIR_dbg_mode{1} << 5;
inline constexpr ZIR_dbg_mode DBG_CRYPTO = ZIR_dbg_mode{1} << 6;
inline constexpr ZIR_dbg_mode DBG_ROUTE = ZIR_dbg_mode{1} << 7;
inline constexpr ZIR_dbg_mode DBG_AM = ZIR_dbg_mode{1} << 8;
inline constexpr ZIR_dbg_mode DBG_CRC = ZIR_dbg_mode{1} << 9;
inline constexpr ZIR_dbg_mode DBG_PACKET = ZIR_dbg_mode{1} << 10;
inline constexpr ZIR_dbg_mode DBG_ENCODE = ZIR_dbg_mode{1} << 11;
inline constexpr ZIR_dbg_mode DBG_RADIO = ZIR_dbg_mode{1} << 12;
inline constexpr ZIR_dbg_mode DBG_LOG = ZIR_dbg_mode{1} << 13;
inline constexpr ZIR_dbg_mode DBG_ADC = ZIR_dbg_mode{1} << 14;
inline constexpr ZIR_dbg_mode DBG_I2C = ZIR_dbg_mode{1} << 15;
inline constexpr ZIR_dbg_mode DBG_UART = ZIR_dbg_mode{1} << 16;
inline constexpr ZIR_dbg_mode DBG_PROG = ZIR_dbg_mode{1} << 17;
inline constexpr ZIR_dbg_mode DBG_SOUNDER = ZIR_dbg_mode{1} << 18;
inline constexpr ZIR_dbg_mode DBG_TIME = ZIR_dbg_mode{1} << 19;
inline constexpr ZIR_dbg_mode DBG_SIM = ZIR_dbg_mode{1} << 21;
inline constexpr ZIR_dbg_mode DBG_QUEUE = ZIR_dbg_mode{1} << 22;
inline constexpr ZIR_dbg_mode DBG_SIMRADIO = ZIR_dbg_mode{1} << 23;
inline constexpr ZIR_dbg_mode DBG_HARD = ZIR_dbg_mode{1} << 24;
inline constexpr ZIR_dbg_mode DBG_MEM = ZIR_dbg_mode{1} << 25;
inline constexpr ZIR_dbg_mode DBG_USR1 = ZIR_dbg_mode{1} << 27;
inline constexpr ZIR_dbg_mode DBG_USR2 = ZIR_dbg_mode{1} << 28;
inline constexpr ZIR_dbg_mode DBG_USR3 = ZIR_dbg_mode{1} << 29;
inline constexpr ZIR_dbg_mode DBG_TEMP = ZIR_dbg_mode{1} << 30;
inline constexpr ZIR_dbg_mode DBG_ERROR = ZIR_dbg_mode{1} << 31;  // 2147483648, not sign-extended
inline constexpr ZIR_dbg_mode DBG_NONE = 0;
inline constexpr ZIR_dbg_mode DBG_ALL = ~ZIR_dbg_mode{0};
inline constexpr ZIR_dbg_mode DBG_DEFAULT = DBG_ALL;

extern ZIR_dbg_mode dbg_modes;  // 0 until dbg_init; read-only afterwards

inline bool dbg_active(ZIR_dbg_mode mode) { return (dbg_modes & mode) != 0; }

// dbg prefixes the current node ("%i: "); dbg_clear prints the text alone. A message whose
// mask has no DBG_SIM bit is first forwarded to the front ends, which may block the caller.
void dbg(ZIR_dbg_mode mode, const char* format, ...) __attribute__((format(printf, 2, 3)));
void dbg_clear(ZIR_dbg_mode mode, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The mask test is repeated at every call site so that a message that is off costs one AND
// and no call; the macro does not re-expand inside itself, so it calls the real functions.
#define dbg(mode, ...) (dbg_active(mode) ? dbg(mode, __VA_ARGS__) : void())
#define dbg_clear(mode, ...) (dbg_active(mode) ? dbg_clear(mode, __VA_ARGS__) : void())
