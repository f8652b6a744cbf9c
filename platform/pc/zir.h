// Signals and the ways out of the process. SIGINT, SIGTERM and SIGHUP are taken by one
// thread in sigwait, so the messages and the exit run as ordinary code, never in a handler.
// A signal ends the process within half a second even while standard output is blocked;
// a run whose results are asked for first writes them (platform/pc/results_run.h).
#pragma once

extern int signaled;  // 1 once the SIGINT line is being written

// Blocks the signals in the calling thread (and so in every thread started later), ignores
// SIGPIPE and starts the signal thread, the exit thread and the output flusher. Call before
// any other thread.
void init_signals();
// Ends the process for SIGINT (status 0, after its line; 1 when results asked for were not
// written), SIGTERM and SIGHUP (by the signal); returns only for other signals and a
// repeated SIGINT. Signal thread only.
void handle_signal(int sig);

// Buffered standard output, flushed at least every 50 ms while the run goes on.
void zir_output_init();
void zir_flush_stdout();

// Flushes what standard output holds and ends the process at once, whatever the other
// threads are doing: no destructors and no exit handlers run.
[[noreturn]] void zir_exit(int status);
