// A front end that only watches: connects to the event port, acknowledges every event at
// once, and reports how many it received and over how long. With "--records KINDS" (the
// RECORD_ bits, 31 all) it first asks for typed records on the command port, figures every
// second, and counts the records among the events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

static int connectTo(uint16_t port) {
  for (int attempt = 0; attempt < 400; attempt++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    usleep(25000);
  }
  return -1;
}

// The request for records of `kinds` on the connection whose local port is `port`.
static bool askForRecords(uint16_t port, uint16_t kinds) {
  int cmd = connectTo(10584);
  if (cmd < 0) return false;
  const unsigned char request[14 + 8] = {0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8,
                                         static_cast<unsigned char>(port), static_cast<unsigned char>(port >> 8),
                                         static_cast<unsigned char>(kinds), static_cast<unsigned char>(kinds >> 8),
                                         0xe8, 0x03, 0, 0};
  unsigned char ack;
  bool ok = write(cmd, request, sizeof request) == static_cast<ssize_t>(sizeof request) && read(cmd, &ack, 1) == 1;
  close(cmd);
  return ok;
}

int main(int argc, char** argv) {
  int fd = connectTo(10585);
  if (fd < 0) {
    std::fprintf(stderr, "event_client: cannot connect\n");
    return 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--records") == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    if (!askForRecords(ntohs(local.sin_port), static_cast<uint16_t>(std::atoi(argv[2])))) {
      std::fprintf(stderr, "event_client: cannot ask for records\n");
      return 1;
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned char buf[14 + 65536];
  long events = 0;
  long records = 0;
  auto first = std::chrono::steady_clock::now();
  auto last = first;
  for (;;) {
    if (!read_exactly(fd, buf, 14)) break;
    size_t len = (size_t{buf[12]} << 8) | buf[13];
    records += buf[0] == 0 && buf[1] >= 12;
    if (!read_exactly(fd, buf + 14, len)) break;
    unsigned char ack = 1;
    if (write(fd, &ack, 1) != 1) break;
    last = std::chrono::steady_clock::now();
    if (events++ == 0) first = last;
  }
  double secs = std::chrono::duration<double>(last - first).count();
  std::printf("events=%ld records=%ld seconds=%.3f per_second=%.0f\n", events, records, secs,
              secs > 0 ? (events - 1) / secs : 0.0);
  return 0;
}
