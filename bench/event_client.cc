// A front end that only watches: connects to the event port, acknowledges every event at
// once, and reports how many it received and over how long.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

// Reads events as length-prefixed frames: a 14-byte header, whose last two bytes give the payload
// length high byte first, then that payload. One byte goes back before the next frame is read, so
// events pass one at a time. The first read or write that fails ends the loop, and the totals are
// printed then.
static bool read_exactly(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int main() {
  int fd = -1;
  // 400 tries with 25 ms between them give the listener about 10 s to appear.
  for (int attempt = 0; attempt < 400; attempt++) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(10585);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    close(fd);
    fd = -1;
    usleep(25000);
  }
  if (fd < 0) {
    std::fprintf(stderr, "event_client: cannot connect\n");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned char buf[14 + 65536];
  long events = 0;
  auto first = std::chrono::steady_clock::now();
  auto last = first;
  for (;;) {
    if (!read_exactly(fd, buf, 14)) break;
    size_t len = (size_t{buf[12]} << 8) | buf[13];
    if (!read_exactly(fd, buf + 14, len)) break;
    unsigned char ack = 1;
    if (write(fd, &ack, 1) != 1) break;
    last = std::chrono::steady_clock::now();
    // Timing starts at the first event, so N events span N - 1 intervals.
    if (events++ == 0) first = last;
  }
  double secs = std::chrono::duration<double>(last - first).count();
  std::printf("events=%ld seconds=%.3f per_second=%.0f\n", events, secs, secs > 0 ? (events - 1) / secs : 0.0);
  return 0;
}
