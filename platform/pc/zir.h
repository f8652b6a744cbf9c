// Signals and the ways out of the process. SIGINT, SIGTERM and SIGHUP are taken by one
// thread in sigwait, so the messages and the exit run as ordinary code, never in a handler.
#pragma once

extern int signaled;  // 1 once the SIGINT message has been printed

// Blocks the signals in the calling thread (and so in every thread started later), ignores
// SIGPIPE and starts the signal thread and the output flusher. Call before any other thread.
void init_signals();
void handle_signal(int sig);

// Buffered standard output, flushed at least every 50 ms while the run goes on.
void zir_output_init();
void zir_flush_stdout();

// Flushes what standard output holds and ends the process at once, whatever the other
// threads are doing: no destructors and no exit handlers run.
[[noreturn]] void zir_exit(int status);
