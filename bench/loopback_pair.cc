// The loopback limit of the event link: two threads exchange a 526-byte message (a debug
// event: 14-byte header and 512-byte payload) and a 1-byte acknowledgement, one at a time,
// over a TCP connection on 127.0.0.1, with the same calls the simulator and a front end make.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr int message_size = 526;
long rounds = 200000;
int listen_fd;

bool read_exactly(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void* front_end(void*) {
  int fd = accept(listen_fd, nullptr, nullptr);
  char buf[message_size];
  char ack = 1;
  for (long i = 0; i < rounds; i++) {
    if (!read_exactly(fd, buf, message_size) || write(fd, &ack, 1) != 1) break;
  }
  close(fd);
  return nullptr;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) rounds = std::atol(argv[1]);
  listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // any free port: this pair must not take the simulator's
  bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listen_fd, 1);
  pthread_t t;
  pthread_create(&t, nullptr, front_end, nullptr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  char msg[message_size] = {};
  char ack;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; i++) {
    if (send(fd, msg, message_size, MSG_NOSIGNAL) != message_size || read(fd, &ack, 1) != 1) return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pthread_join(t, nullptr);
  std::printf("events=%ld seconds=%.3f per_second=%.0f\n", rounds, secs, rounds / secs);
  return 0;
}
