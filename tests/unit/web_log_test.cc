// The bridge's log against a reader that stops reading: the writers never wait, and what
// could not be kept is counted and said in its place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "web/log.h"

namespace {

using namespace std::chrono_literals;

TEST(Log, AStalledReaderHoldsUpNoWriterAndLearnsWhatItMissed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  constexpr int LINES = 5000;
  std::string out;
  {
    web::Log log(fds[1], 16 * 1024);
    for (int i = 0; i < LINES; i++) log.line("line " + std::to_string(i));  // would hang if it waited
    EXPECT_FALSE(log.flush(50ms));  // nobody reads yet
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    EXPECT_TRUE(log.flush(10s));
    log.line("after");
    EXPECT_TRUE(log.flush(10s));
    close(fds[1]);
    reader.join();
  }
  close(fds[0]);
  // Each notice stands where its lines would have been: the numbers go on past them.
  std::istringstream in(out);
  std::string l;
  int next = 0, notices = 0;
  while (std::getline(in, l) && next < LINES) {
    unsigned long long missed = 0;
    int n = 0;
    if (std::sscanf(l.c_str(), "plexa-web: line %d", &n) == 1) {
      ASSERT_EQ(n, next) << l;
      next++;
    } else if (std::sscanf(l.c_str(), "plexa-web: %llu log lines were not written: standard error was not read fast "
                                      "enough", &missed) == 1) {
      next += static_cast<int>(missed);
      notices++;
    } else {
      FAIL() << l;
    }
  }
  EXPECT_EQ(next, LINES);
  EXPECT_GE(notices, 1);  // one for each time the writer found lines left out
  EXPECT_EQ(l, "plexa-web: after");
  EXPECT_FALSE(std::getline(in, l));
}

}  // namespace
