// A simulator run started by a C++ end-to-end test, its standard output collected as it
// comes; the destructor ends it (SIGINT, then SIGKILL) if it is still running.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Starts a program with a chosen DBG value and gathers what it prints through a pipe. A reader
// thread appends to a shared string under a mutex, so a test can look at the output while the run
// goes on. Waiting for the exit or destroying the object reaps the child and then joins that
// thread.
extern char** environ;

// The binary is $PLEXA_BIN, or the one named by the environment variable `binVar`.
class Plexa {
 public:
  Plexa(const std::vector<std::string>& args, const char* dbg, const char* binVar = "PLEXA_BIN") {
    const char* bin = std::getenv(binVar);
    std::vector<std::string> argv{bin != nullptr ? bin : "plexa"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers aim into the strings of argv, so they are taken only once it has stopped
    // growing.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env{std::string("DBG=") + dbg};
    for (char** e = environ; *e != nullptr; e++) {
      // An inherited DBG is left out, so the child sees only the value passed in.
      if (std::strncmp(*e, "DBG=", 4) != 0) env.emplace_back(*e);
    }
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    EXPECT_EQ(posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, the reader would never see end of file and joining it
    // would hang.
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        out_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
  }
  ~Plexa() {
    // A status already collected means the pid may belong to another process, so no signal is
    // sent.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGINT);
      // About 5 s of grace, 50 polls 100 ms apart, before SIGKILL.
      for (int i = 0; i < 50 && waitpid(pid_, &status_, WNOHANG) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (waitpid(pid_, &status_, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }
  std::string out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  // The exit status, waiting at most 20 s.
  int wait() {
    for (int i = 0; i < 200 && status_ < 0; i++) {
      int s;
      if (waitpid(pid_, &s, WNOHANG) == pid_) status_ = s;
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // After this join, out() holds the complete output.
    if (reader_.joinable()) reader_.join();
    // An exit with 3 gives 3; death by a signal gives -1.
    return status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  // Raw waitpid status, negative until the child is reaped.
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string out_;
};
