// Signals and the ways out of the process.
// SIGINT, SIGTERM and SIGHUP stay blocked in every thread and are taken by sigwait in a
// thread of their own, so printing and exiting happen in ordinary code, even while the main
// thread is blocked waiting for a front end.
#include "platform/pc/zir.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/pc/external_comm.h"
#include "platform/pc/random.h"
#include "platform/pc/results_run.h"

int signaled;

namespace {
constexpr unsigned flush_interval_us = 50000;
// How long the orderly way out may wait for standard output. A writer blocked on a pipe
// that nobody reads holds the stream's lock for as long as the reader sleeps.
constexpr unsigned exit_grace_us = 500000;
char stdout_buffer[1 << 16];

// The signal thread hands the signal it took to the exit thread, which leaves in order:
// the stream's lock, the flush, the SIGINT line. The signal thread waits out the grace
// period and then leaves by itself, without waiting for anything.
pthread_mutex_t exit_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t exit_cond = PTHREAD_COND_INITIALIZER;
int exit_signal;  // 0 until a signal asks for the way out; under exit_lock
int exit_status;  // of the SIGINT way out: 1 when the results asked for were not written; under exit_lock
char exit_line[160];
int exit_line_length;
// The SIGINT line is written once, by whichever of the two ways claims it first.
std::atomic<bool> exit_line_claimed;

sigset_t taken_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

bool claim_exit_line() {
  if (exit_line_claimed.exchange(true)) return false;
  signaled = 1;
  return true;
}

// Batch schedulers and terminals end runs with SIGTERM and SIGHUP: end by the signal
// itself, so the parent sees the usual status.
[[noreturn]] void die_by(int sig) {
  results_discard();
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void* exit_thread(void*) {
  pthread_mutex_lock(&exit_lock);
  while (exit_signal == 0) pthread_cond_wait(&exit_cond, &exit_lock);
  int sig = exit_signal;
  int status = exit_status;
  pthread_mutex_unlock(&exit_lock);
  // Written after the flush and under the stream's lock, so the line comes last.
  flockfile(stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  if (sig != SIGINT) die_by(sig);
  if (claim_exit_line()) {
    for (int done = 0; done < exit_line_length;) {
      ssize_t n = write(STDOUT_FILENO, exit_line + done, static_cast<size_t>(exit_line_length - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<int>(n);
    }
  }
  results_discard();
  _exit(status);
}

// The way out when the orderly one is stuck: the output that the blocked writer holds is
// lost, the SIGINT line goes out only if the pipe has room for it now.
[[noreturn]] void leave_without_waiting(int sig) {
  if (sig != SIGINT) die_by(sig);
  if (claim_exit_line()) {
    // Non-blocking only for this one write, and set back before leaving: other processes
    // may share this open file (a terminal, the shell's pipe).
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0) {
      (void)!write(STDOUT_FILENO, exit_line, static_cast<size_t>(exit_line_length));
      (void)fcntl(STDOUT_FILENO, F_SETFL, flags);
    }
  }
  results_discard();
  _exit(exit_status);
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

// None of these threads draws from the run's random stream, which has no lock.
void* helper_thread(void* body) {
  zir_rand_forbid_thread();
  return reinterpret_cast<void* (*)(void*)>(body)(nullptr);
}

void start_thread(void* (*body)(void*)) {
  pthread_t thread;
  pthread_create(&thread, nullptr, helper_thread, reinterpret_cast<void*>(body));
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
  results_discard();
  _exit(status);
}

void init_signals() {
  sigset_t set = taken_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  start_thread(exit_thread);
  start_thread(signal_thread);
  start_thread(flush_thread);
}

// Runs on the signal thread. Once a signal is taken the process ends within the grace
// period, so a second one is never taken.
void handle_signal(int sig) {
  if (sig != SIGINT && sig != SIGTERM && sig != SIGHUP) return;
  if (sig == SIGINT) {
    if (signaled) return;
    char buf[128];
    printTime(buf, sizeof buf);
    int n = std::snprintf(exit_line, sizeof exit_line, "Exiting on SIGINT at %s.\n", buf);
    exit_line_length = n < int{sizeof exit_line} ? n : int{sizeof exit_line} - 1;
  }
  // The results asked for are written before the way out, which then waits for nothing else.
  const int status = results_wanted() ? results_finish_on_signal(sig) : 0;
  pthread_mutex_lock(&exit_lock);
  exit_status = status;
  exit_signal = sig;
  pthread_cond_signal(&exit_cond);
  pthread_mutex_unlock(&exit_lock);
  usleep(exit_grace_us);
  leave_without_waiting(sig);
}
