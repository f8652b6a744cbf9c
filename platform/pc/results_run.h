// A run's settings from the environment beyond DBG (PLEXA_SEED, PLEXA_RESULTS), the run's
// attributes, and its results file: checked and claimed at start-up, written whole at the
// end of the run, at the time limit or on a signal. The main thread writes the file; a
// signal's thread asks it to and waits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pc/Quil.h"

inline constexpr const char* RESULTS_VARIABLE = "PLEXA_RESULTS";
inline constexpr const char* SEED_VARIABLE = "PLEXA_SEED";
// How long a signal waits for the main thread to begin writing the file. A main thread
// blocked on a front end that does not acknowledge, or on output that nobody reads, never
// begins: the file is then not written, and that is said.
inline constexpr int RESULTS_TAKE_UP_US = 3000000;

// Reads PLEXA_SEED, seeding rand() with it, and PLEXA_RESULTS, whose file is checked and
// whose temporary file is claimed; notes the run's attributes. A value refused prints one
// line on stderr and ends the process with -1. Main thread, before init_signals and before
// anything draws from rand().
void results_start(int argc, char** argv, const quil_settings_t& settings);
bool results_wanted();  // PLEXA_RESULTS was given
// A run attribute of a setting read at start-up (a later note of the name replaces it);
// `name` is kept, not copied.
__attribute__((format(printf, 2, 3))) void results_note(const char* name, const char* format, ...);

// At the time limit, on the main thread: writes the file. The exit status that follows the
// completion line: 0, or 1 when the file could not be written (its reason is on stderr).
int results_finish();
// On the signal thread, for SIGINT, SIGTERM or SIGHUP: has the main thread write the file,
// waits until it has, and returns the exit status as results_finish does.
int results_finish_on_signal(int sig);
// Where the main thread waits on another thread (a front end, a sleep): true when a signal
// has asked for the file. results_serve then writes it and never returns.
inline bool results_requested();
[[noreturn]] void results_serve();
// Removes the claimed temporary file of a run that ends without having written its results.
void results_discard();

// The seed of PLEXA_SEED's text: 0, or -1 when the text is no whole number from 1 to
// 4294967295 (no sign, no blank).
int results_parse_seed(const char* text, unsigned* seed);
// The checksum and length of a file as POSIX cksum prints them; 0, or -1 with errno.
int results_cksum_file(const char* path, uint32_t* crc, int64_t* length);
uint32_t results_cksum(const unsigned char* bytes, size_t length);  // of bytes in memory

// ---- inline definitions -----------------------------------------------------------------

#include <atomic>

// IDLE until the file is asked for; REQUESTED by a signal, WRITING once the main thread has
// begun, DONE after; ABANDONED when a signal gave up waiting for the main thread.
enum results_state_t : int { RESULTS_IDLE, RESULTS_REQUESTED, RESULTS_WRITING, RESULTS_DONE, RESULTS_ABANDONED };
extern std::atomic<int> results_state;

inline bool results_requested() { return results_state.load(std::memory_order_acquire) == RESULTS_REQUESTED; }
