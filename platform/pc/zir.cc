// Signals and the ways out of the process.
// SIGINT, SIGTERM and SIGHUP stay blocked in every thread and are taken by sigwait in a
// thread of their own, so printing and exiting happen in ordinary code, even while the main
// thread is blocked waiting for a front end.
#include "platform/pc/zir.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "platform/pc/external_comm.h"

int signaled;

namespace {
constexpr unsigned flush_interval_us = 50000;
char stdout_buffer[1 << 16];

sigset_t taken_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void* signal_thread(void*) {
  sigset_t set = taken_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) handle_signal(sig);
  }
  return nullptr;
}

// Standard output is block-buffered for throughput; this keeps a reader of the pipe live.
void* flush_thread(void*) {
  for (;;) {
    usleep(flush_interval_us);
    std::fflush(stdout);
  }
  return nullptr;
}

void start_thread(void* (*body)(void*)) {
  pthread_t thread;
  pthread_create(&thread, nullptr, body, nullptr);
  pthread_detach(thread);
}
}  // namespace

void zir_output_init() {
  std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
}

void zir_flush_stdout() { std::fflush(stdout); }

void zir_exit(int status) {
  // Holding the stream's lock keeps other threads from adding half a message after the
  // flush; _exit skips the destructors of globals that running threads may still use.
  flockfile(stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void init_signals() {
  sigset_t set = taken_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  start_thread(signal_thread);
  start_thread(flush_thread);
}

void handle_signal(int sig) {
  if (sig == SIGINT) {
    if (signaled) return;
    char buf[128];
    printTime(buf, sizeof buf);
    flockfile(stdout);
    std::printf("Exiting on SIGINT at %s.\n", buf);
    signaled = 1;
    zir_exit(0);
  }
  if (sig == SIGTERM || sig == SIGHUP) {
    // Batch schedulers and terminals end runs this way: keep what was printed, then end
    // by the signal itself so the parent sees the usual status.
    flockfile(stdout);
    std::fflush(stdout);
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
  }
}
