// The bridge's log writer.
#include "web/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <poll.h>
#include <vector>

namespace web {

// The thread starts inside the constructor, so writer_ must stay the last member: write_loop uses
// the lock, the queue and the flags, which have to be initialised by then.
Log::Log(int fd, size_t capacity) : fd_(fd), capacity_(capacity), writer_([this] { write_loop(); }) {}

Log::~Log() {
  {
    std::lock_guard g(lock_);
    // Set under the lock so the writer cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void Log::line(std::string text) {
  text.insert(0, "plexa-web: ");
  text += '\n';
  {
    std::lock_guard g(lock_);
    // The size includes prefix and newline. Lines the writer has already taken no longer count.
    if (queued_ + text.size() > capacity_) {
      dropped_++;
      return;
    }
    queued_ += text.size();
    queue_.push_back(std::move(text));
  }
  wake_.notify_one();
}

bool Log::flush(std::chrono::milliseconds wait) {
  std::unique_lock g(lock_);
  // An empty queue is not enough: the writer empties it before the lines reach the descriptor,
  // hence writing_.
  return idle_.wait_for(g, wait, [this] { return queue_.empty() && !writing_ && dropped_ == 0; });
}

void Log::write_loop() {
  std::unique_lock g(lock_);
  for (;;) {
    wake_.wait(g, [this] { return stopping_ || !queue_.empty() || dropped_ > 0; });
    if (queue_.empty() && dropped_ == 0) return;  // stopping, with everything written
    std::deque<std::string> lines;
    // Taking the whole queue at once lets the writes run without the lock, so line() is not held
    // up by a slow descriptor.
    lines.swap(queue_);
    queued_ = 0;
    // The lines not kept came after every line now taken: the notice goes where they were.
    uint64_t dropped = dropped_;
    dropped_ = 0;
    if (dropped > 0) {
      lines.push_back("plexa-web: " + std::to_string(dropped) + " log line" + (dropped == 1 ? " was" : "s were") +
                      " not written: standard error was not read fast enough\n");
    }
    writing_ = true;
    g.unlock();
    for (const std::string& l : lines) {
      size_t done = 0;
      while (done < l.size()) {
        ssize_t n = ::write(fd_, l.data() + done, l.size() - done);
        if (n > 0) {
          // A write may take only part of a line; the next one resumes after it.
          done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && errno == EAGAIN) {
          pollfd p{fd_, POLLOUT, 0};  // a descriptor another process made non-blocking
          ::poll(&p, 1, -1);
        } else {
          break;  // closed or failed: nobody is there to tell
        }
      }
    }
    g.lock();
    writing_ = false;
    // Lines may have been queued during the unlocked writes; then another round follows before
    // flush is woken.
    if (queue_.empty() && dropped_ == 0) idle_.notify_all();
  }
}

Log& bridge_log() {
  static Log* log = new Log(STDERR_FILENO);
  return *log;
}

void log_line(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text beyond 1023 characters is cut.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  bridge_log().line(text);
}

}  // namespace web
