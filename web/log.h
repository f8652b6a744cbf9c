// The bridge's log: one line per event on standard error, written by a thread of its own
// from a bounded queue, so a reader that stops reading never holds up the threads that log.
// Any thread may call log_line; lines that find the queue full are counted and said later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace web {

class Log {
 public:
  // Writes to `fd`, holding at most `capacity` bytes of lines that wait to be written.
  explicit Log(int fd, size_t capacity = 256 * 1024);
  ~Log();  // waits for the writer: only for a Log whose descriptor is sure to be read
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Queues "plexa-web: LINE\n"; never waits for the descriptor.
  void line(std::string text);
  // Waits, at most `wait`, until every queued line is written; false when some are not.
  bool flush(std::chrono::milliseconds wait);

 private:
  void write_loop();

  const int fd_;
  const size_t capacity_;
  std::mutex lock_;
  std::condition_variable wake_;   // lines to write, or stopping
  std::condition_variable idle_;   // the queue was written out
  std::deque<std::string> queue_;  // whole lines, with their newline
  size_t queued_ = 0;              // bytes in queue_
  uint64_t dropped_ = 0;           // lines after the queue's last, not kept
  bool writing_ = false;           // the writer holds lines taken from the queue
  bool stopping_ = false;
  std::thread writer_;
};

// The process's log on standard error, made at the first use and never destroyed: its
// writer may be blocked in a write when the bridge exits, and nothing waits for it.
Log& bridge_log();
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace web
