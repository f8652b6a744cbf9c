// Preloaded into a simulator run (LD_PRELOAD) to count its draws of the run's random stream.
// A simulator that makes the stream itself exports its count (zir_rand_draws); one that
// draws from the C library's rand() is counted here, past it. The simulator leaves through
// _exit, which skips destructors, so the count is written there: to the file named by
// PLEXA_RAND_COUNT, as "rand_calls=N".
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
unsigned long long calls;  // only the main thread draws
int (*real_rand)();
}  // namespace

extern "C" int rand() {
  if (real_rand == nullptr) real_rand = reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "rand"));
  calls++;
  return real_rand();
}

extern "C" [[noreturn]] void _exit(int status) {
  if (const char* path = std::getenv("PLEXA_RAND_COUNT")) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      char line[64];
      using draws_t = unsigned long long (*)();
      const auto own = reinterpret_cast<draws_t>(dlsym(RTLD_DEFAULT, "zir_rand_draws"));
      int n = std::snprintf(line, sizeof line, "rand_calls=%llu\n", own != nullptr ? own() : calls);
      (void)!write(fd, line, static_cast<size_t>(n));
      close(fd);
    }
  }
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}
