// The run's seed, its attributes and its results file. The file is claimed at start-up as a
// temporary file beside it, locked, so that a second run given the same file is refused while
// the first runs; at the end it is written there whole and renamed over the file, so a reader
// never sees half of one.
#include "platform/pc/results_run.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/pc/event_queue.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/random.h"
#include "platform/pc/results.h"
#include "platform/pc/rfm_model.h"
#include "platform/pc/zir.h"

std::atomic<int> results_state;

namespace {
std::vector<results_attr_t> attrs;  // as many as the program and its parameters note
char run_name[256];
int32_t run_nodes;
const char* results_path;  // PLEXA_RESULTS as given
char* partial_path;        // the temporary file beside it
int partial_fd = -1;       // open, and locked, from start-up to the rename
std::atomic<bool> partial_claimed;  // partial_path is ours and still to be renamed or removed
std::atomic<int> requested_by;      // the signal that asked for the file
std::atomic<int> write_status;      // the exit status that writing left, once DONE

void note_v(const char* name, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  char* value = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  std::vsnprintf(value, static_cast<size_t>(n) + 1, format, again);
  va_end(again);
  for (results_attr_t& attr : attrs) {
    if (std::strcmp(attr.name, name) == 0) {
      std::free(const_cast<char*>(attr.value));
      attr.value = value;
      return;
    }
  }
  attrs.push_back(results_attr_t{name, value});
}

__attribute__((format(printf, 2, 3))) void note(const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  note_v(name, format, args);
  va_end(args);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  zir_exit(-1);
}

void note_clock(const char* name) {
  const time_t now = std::time(nullptr);
  tm local;
  char text[64];
  localtime_r(&now, &local);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  note(name, "%s", text);
}

// The command line as a shell would take it back: a word of other characters in quotes.
void note_arguments(int argc, char** argv) {
  size_t size = 1;
  for (int i = 1; i < argc; i++) size += 4 * std::strlen(argv[i]) + 3;
  char* text = static_cast<char*>(std::malloc(size));
  char* p = text;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (i > 1) *p++ = ' ';
    const bool plain = *a != '\0' && std::strspn(a, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                     "0123456789_@%+=:,./-") == std::strlen(a);
    if (plain) {
      p = stpcpy(p, a);
      continue;
    }
    *p++ = '\'';
    for (; *a != '\0'; a++) {
      if (*a == '\'') {
        p = stpcpy(p, "'\\''");
      } else {
        *p++ = *a;
      }
    }
    *p++ = '\'';
  }
  *p = '\0';
  note("arguments", "%s", text);
  std::free(text);
}

uint32_t cksum_byte(uint32_t crc, unsigned char byte) {
  crc ^= uint32_t{byte} << 24;
  for (int i = 0; i < 8; i++) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  return crc;
}

uint32_t cksum_end(uint32_t crc, uint64_t length) {
  for (uint64_t n = length; n != 0; n >>= 8) crc = cksum_byte(crc, static_cast<unsigned char>(n & 0xFF));
  return ~crc;
}

// An SQLite file whose application id is ours.
bool is_results_file(int fd) {
  unsigned char header[100];
  if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  const uint32_t id = (uint32_t{header[68]} << 24) | (uint32_t{header[69]} << 16) | (uint32_t{header[70]} << 8) |
                      header[71];
  return std::memcmp(header, "SQLite format 3", 16) == 0 && id == RESULTS_APPLICATION_ID;
}

bool is_sqlite_file(int fd) {
  char magic[16];
  return pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
         std::memcmp(magic, "SQLite format 3", 16) == 0;
}

void check_target(const char* path) {
  if (*path == '\0') refuse("SIM: %s is set but empty: give the file to write the results to.\n", RESULTS_VARIABLE);
  const char* slash = std::strrchr(path, '/');
  char* folder = slash == nullptr ? strdup(".") : strndup(path, slash == path ? 1 : static_cast<size_t>(slash - path));
  struct stat st;
  if (stat(folder, &st) != 0) {
    refuse("SIM: %s: cannot write %s: its folder %s: %s.\n", RESULTS_VARIABLE, path, folder, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    refuse("SIM: %s: cannot write %s: %s is not a folder.\n", RESULTS_VARIABLE, path, folder);
  }
  std::free(folder);
  if (stat(path, &st) != 0) {
    if (errno != ENOENT) refuse("SIM: %s: cannot write %s: %s.\n", RESULTS_VARIABLE, path, std::strerror(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) refuse("SIM: %s: %s is a folder, not a file.\n", RESULTS_VARIABLE, path);
  if (!S_ISREG(st.st_mode)) refuse("SIM: %s: %s is not a regular file.\n", RESULTS_VARIABLE, path);
  if (st.st_size == 0) return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) refuse("SIM: %s: cannot read %s: %s.\n", RESULTS_VARIABLE, path, std::strerror(errno));
  const bool ours = is_results_file(fd);
  close(fd);
  if (!ours) {
    refuse("SIM: %s: %s exists and is not a PLEXA results file; it is left as it is.\n", RESULTS_VARIABLE, path);
  }
}

// The lock lasts as long as the descriptor: a run that dies leaves a temporary file that the
// next run takes over.
void claim_partial(const char* path) {
  const size_t n = std::strlen(path) + sizeof ".partial";
  partial_path = static_cast<char*>(std::malloc(n));
  std::snprintf(partial_path, n, "%s.partial", path);
  const int fd = open(partial_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    refuse("SIM: %s: cannot write %s: %s: %s.\n", RESULTS_VARIABLE, path, partial_path, std::strerror(errno));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    refuse("SIM: %s: %s is being written by another run (%s is taken).\n", RESULTS_VARIABLE, path, partial_path);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_size != 0 && !is_sqlite_file(fd))) {
    refuse("SIM: %s: %s exists and is no temporary file of a PLEXA run; it is left as it is.\n", RESULTS_VARIABLE,
           partial_path);
  }
  partial_fd = fd;
  partial_claimed.store(true);  // from here on, any way out removes it
  if (ftruncate(fd, 0) != 0) {
    refuse("SIM: %s: cannot write %s: %s: %s.\n", RESULTS_VARIABLE, path, partial_path, std::strerror(errno));
  }
}

const char* signal_text(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

// Main thread: the whole file, or its reason on stderr. The exit status that follows.
int write_results(const char* end) {
  results_fill_at_end();
  note("end", "%s", end);
  char end_time[128];
  printTime(end_time, sizeof end_time);
  note("end_time", "%s", end_time);
  note_clock("ended");
  results_run_t run{run_name,          run_nodes, results_figures(), results_figure_count(),
                    attrs.data(),      static_cast<int>(attrs.size()), TICKS_PER_SECOND, -8, 25};
  char reason[512] = "";
  int rc = results_write_file(&run, partial_path, reason, sizeof reason);
  if (rc == 0 && fsync(partial_fd) != 0) {
    std::snprintf(reason, sizeof reason, "%s", std::strerror(errno));
    rc = -1;
  }
  if (rc == 0 && rename(partial_path, results_path) != 0) {
    std::snprintf(reason, sizeof reason, "renaming %s: %s", partial_path, std::strerror(errno));
    rc = -1;
  }
  if (rc == 0) {
    partial_claimed.store(false);
  } else {
    results_discard();
    std::fprintf(stderr, "SIM: %s: %s not written: %s.\n", RESULTS_VARIABLE, results_path, reason);
  }
  close(partial_fd);
  return rc == 0 ? 0 : 1;
}

// What is left of the main thread once the file is written on a signal's behalf: nothing
// more of the run may happen, so the file holds what the output shows.
pthread_mutex_t park_lock = PTHREAD_MUTEX_INITIALIZER;  // taken by the parked main thread alone; order: locks.h
pthread_cond_t park_cond = PTHREAD_COND_INITIALIZER;

[[noreturn]] void park() {
  pthread_mutex_lock(&park_lock);
  for (;;) pthread_cond_wait(&park_cond, &park_lock);
}

// Taken through the queue's inbox, which the run loop looks at before every event anyway,
// so asking costs the loop nothing.
void event_results_handle(event_t*, ZIR_state_t*) { results_serve(); }
}  // namespace

int results_parse_seed(const char* text, unsigned* seed) {
  if (text == nullptr || *text == '\0') return -1;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > 4294967295u) return -1;
  }
  if (value == 0) return -1;
  *seed = static_cast<unsigned>(value);
  return 0;
}

uint32_t results_cksum(const unsigned char* bytes, size_t length) {
  uint32_t crc = 0;
  for (size_t i = 0; i < length; i++) crc = cksum_byte(crc, bytes[i]);
  return cksum_end(crc, length);
}

int results_cksum_file(const char* path, uint32_t* crc, int64_t* length) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  uint32_t c = 0;
  uint64_t n = 0;
  unsigned char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < got; i++) c = cksum_byte(c, buf[i]);
    n += got;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    errno = EIO;
    return -1;
  }
  *crc = cksum_end(c, n);
  *length = static_cast<int64_t>(n);
  return 0;
}

void results_start(int argc, char** argv, const quil_settings_t& s) {
  unsigned seed = 1;  // the C library's state before any srand
  const char* seed_text = std::getenv(SEED_VARIABLE);
  if (seed_text != nullptr) {
    if (results_parse_seed(seed_text, &seed) != 0) {
      refuse("SIM: %s must be a whole number from 1 to 4294967295, not \"%s\".\n", SEED_VARIABLE, seed_text);
    }
    zir_srand(seed);
  }
  const char* path = std::getenv(RESULTS_VARIABLE);
  if (path == nullptr) return;
  check_target(path);
  claim_partial(path);
  results_path = path;
  results_record(true);
  run_nodes = s.num_nodes_total;

  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "plexa";
  const char* base = std::strrchr(program, '/');
  const time_t now = std::time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H:%M:%S", &local);
  std::snprintf(run_name, sizeof run_name, "%s-%s-%d", base != nullptr ? base + 1 : program, stamp,
                static_cast<int>(getpid()));
  note("program", "%s", program);
  note_arguments(argc, argv);
  if (const char* dbg = std::getenv("DBG")) note("DBG", "%s", dbg);
  note("seed", "%u", seed);
  note("nodes", "%d", s.num_nodes_total);
  note("node_limit", "%d", ZIRNODES);
  note("tick_rate", "%lld", static_cast<long long>(TICKS_PER_SECOND));
  note("vector_limit", "%d", RESULTS_VECTOR_LIMIT);
  const bool lossy = s.model_name != nullptr && std::strcmp(s.model_name, "lossy") == 0;
  note("radio_model", "%s", lossy ? "lossy" : s.model_name == nullptr ? "simple" : s.model_name);
  if (lossy) {
    const char* file = s.lossy_file != nullptr ? s.lossy_file : lossyFileName;
    note("connectivity_file", "%s", file);
    uint32_t crc;
    int64_t length;
    if (results_cksum_file(file, &crc, &length) == 0) {
      note("connectivity_cksum", "%u %lld", crc, static_cast<long long>(length));
    } else {
      note("connectivity_cksum", "unreadable: %s", std::strerror(errno));
    }
  }
  note_clock("started");
}

bool results_wanted() { return results_path != nullptr; }

void results_note(const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  note_v(name, format, args);
  va_end(args);
}

int results_finish() {
  if (!results_wanted()) return 0;
  int expected = RESULTS_IDLE;
  if (!results_state.compare_exchange_strong(expected, RESULTS_WRITING)) results_serve();  // a signal came first
  const int status = write_results("time limit");
  write_status.store(status);
  results_state.store(RESULTS_DONE, std::memory_order_release);
  return status;
}

void results_serve() {
  int expected = RESULTS_REQUESTED;
  if (results_state.compare_exchange_strong(expected, RESULTS_WRITING)) {
    write_status.store(write_results(signal_text(requested_by.load())));
    results_state.store(RESULTS_DONE, std::memory_order_release);
  }
  park();
}

int results_finish_on_signal(int sig) {
  requested_by.store(sig);
  int expected = RESULTS_IDLE;
  if (results_state.compare_exchange_strong(expected, RESULTS_REQUESTED)) {
    event_t* event = event_alloc();
    event->time = zir_now();
    event->mote = 0;
    event->force = 1;
    event->data = nullptr;
    event->handle = event_results_handle;
    event->cleanup = event_total_cleanup;
    queue_insert_event(&zir_state.queue, event);
    wakeFrontEndWaits();
    for (int waited = 0; results_requested() && waited < RESULTS_TAKE_UP_US; waited += 10000) usleep(10000);
    expected = RESULTS_REQUESTED;
    if (results_state.compare_exchange_strong(expected, RESULTS_ABANDONED)) {
      results_discard();
      std::fprintf(stderr,
                   "SIM: %s: %s not written: the run did not stop within %d s to write it (it waits on a front end "
                   "or on its output).\n",
                   RESULTS_VARIABLE, results_path, RESULTS_TAKE_UP_US / 1000000);
      return 1;
    }
  }
  // Written by the main thread, for this signal or for the time limit it reached first.
  while (results_state.load(std::memory_order_acquire) != RESULTS_DONE) usleep(1000);
  return write_status.load();
}

void results_discard() {
  if (partial_claimed.exchange(false)) (void)unlink(partial_path);
}
