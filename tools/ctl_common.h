// What the subcommands of plexa-ctl share: their errors and exit statuses, the parsing of
// times, nodes and words, the signal pipe, the progress line and the loop that follows a run.
// One thread; errors travel as exceptions up to main, which prints them as one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/plexa/client.h"
#include "client/plexa/node_state.h"

namespace ctl {

inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;  // a check failed, or the run went wrong
inline constexpr int EXIT_USAGE = 2;   // bad usage or input

// Bad usage or input: exit status 2. A `located` text begins with its own FILE:LINE and
// is printed as it is; any other gets the program's name in front.
struct UsageError : std::runtime_error {
  explicit UsageError(const std::string& text, bool located = false) : std::runtime_error(text), located(located) {}
  bool located;
};
// The run went wrong, or a check failed: exit status 1.
struct RunError : std::runtime_error {
  explicit RunError(const std::string& text, bool located = false) : std::runtime_error(text), located(located) {}
  bool located;
};

// Throws RunError with the library's text.
template <class T>
T take(plexa::Result<T> r) {
  if (!r) throw RunError(r.error().text);
  return std::move(r.value());
}
void take(plexa::Result<void> r);

// TIME: seconds ("12.5") or the time text ("0:0:12.50000000"). Throws UsageError.
int64_t parseTimeArg(const std::string& text);
// A whole number from `low` to `high`, in decimal. Throws UsageError naming `what`.
int64_t parseInteger(const std::string& text, int64_t low, int64_t high, const char* what);
// "3", "0,2,5-9": every node below ZIRNODES. Throws UsageError.
std::vector<bool> parseNodeList(const std::string& text);
// Hexadecimal bytes, two digits each ("0aff10"). Throws UsageError.
std::vector<uint8_t> parseHex(const std::string& text);

// `text` as valid UTF-8: each maximal part of a broken or forbidden character (a stray
// continuation byte, a character cut short, an overlong form, a surrogate, a code point past
// U+10FFFF) becomes one U+FFFD, and reading goes on at the byte after it.
std::string validUtf8(std::string_view text);

// The words of one line: blanks separate them, a double-quoted word may hold blanks and
// the escapes \" \\ \n \t; '#' outside quotes starts a comment. Throws UsageError.
std::vector<std::string> splitWords(const std::string& line);

// Calls `take` with the words of each line of a scenario or expectations file that has any,
// and its "NAME:LINE"; a UsageError from a line comes out located at it.
void forEachLine(std::istream& in, const std::string& name,
                 const std::function<void(const std::string& where, const std::vector<std::string>& words)>& take);

// SIGINT and SIGTERM write a byte to a pipe whose reading end the client library
// watches, so every blocking wait ends at once. Installed once, for the whole process.
int signalPipe();
bool signalled();

enum class ProgressMode { off, terminal, always };
ProgressMode parseProgress(const std::string& flag);  // "", "auto" (on a terminal) or "always"

// "frame,attribute", "all" or "none": RECORD_ bits. Throws UsageError.
uint16_t parseRecordKinds(const std::string& list);
// Seconds between figure records ("1", "0.25"): whole simulated milliseconds, at least one.
// Throws UsageError.
uint32_t parseFigureInterval(const std::string& text);

// Options of every subcommand that talks to the simulator.
struct Options {
  plexa::Endpoint endpoint;
  uint16_t records = 0;               // the typed records to ask for, RECORD_ bits
  uint32_t figureInterval = 1000;     // simulated milliseconds between figure records
  double waitSeconds = 10;            // for the simulator to listen, and for each acknowledgement
  std::optional<int64_t> until;       // stop taking events at this time
  bool detach = false;                // after --until, leave rather than acknowledge to the end
  ProgressMode progress = ProgressMode::off;
  plexa::ConnectOptions connect() const;
  plexa::Millis limit() const;
};

// One status line on standard error: simulated time, simulated seconds per wall
// second, messages per second, and the time left when the end is known.
class Progress {
 public:
  Progress(ProgressMode mode, std::optional<int64_t> until);
  ~Progress() { finish(); }
  void update(int64_t simTime, uint64_t messages);  // redrawn at most ten times a second
  void finish();                                    // clears the line

 private:
  void draw(int64_t simTime, uint64_t messages);
  bool on_;
  std::optional<int64_t> until_;
  std::chrono::steady_clock::time_point start_, lastDraw_;
  std::optional<int64_t> firstTime_;
  bool drawn_ = false;
};

enum class Ended {
  run,     // the simulator closed the connection
  until,   // an event passed --until
  signal,  // SIGINT or SIGTERM
  left,    // the handler asked to leave
  broken,  // the connection failed, ended inside a message, or closed before the first event
};

struct Followed {
  Ended how = Ended::run;
  int64_t lastTime = 0;  // time of the last event handled, 0 before any
  uint64_t events = 0;   // events handled
  uint64_t skipped = 0;  // events the library could not decode
  std::string error;     // Ended::broken: what went wrong
};

// What the handler wants after an event: the next one; no more events, but acknowledge
// them to the end of the run (a -gui run waits for its front ends); or to leave at once.
enum class Next { more, drain, leave };

// Asks for the typed records of options.records on `events`, through `commands` or, for a front
// end that only watches, a command connection of its own opened for it. Nothing when none are
// wanted. A simulator without records (plexa) takes the request as a command it does not
// know, and its events come as they always did. Throws RunError.
void askForRecords(const plexa::EventConnection& events, const Options& options,
                   plexa::CommandConnection* commands = nullptr);

// "joined at TIME: earlier events were not seen" when the first event a front end gets
// shows that the run began before it joined; nothing otherwise.
std::optional<std::string> lateJoin(const plexa::Event& first);

// Follows the event stream: calls `handle` for each event (with its acknowledgement held
// when the connection holds them) until the run ends, a signal arrives or `handle` says
// otherwise. At the first event after --until (not handled) it goes on acknowledging to the
// end of the run without handling, unless --detach. A late join is said on standard error.
// An event the library cannot decode is acknowledged and skipped, the first one reported.
// A broken stream ends the following with Ended::broken: the caller finishes its output,
// then calls check() to report it.
Followed follow(plexa::EventConnection& events, const Options& options,
                const std::function<Next(const plexa::Event&)>& handle);
// Throws RunError when the following ended broken.
void check(const Followed& followed);

}  // namespace ctl
