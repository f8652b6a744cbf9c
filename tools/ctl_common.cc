// What the subcommands of plexa-ctl share: parsing, signals, progress, following a run.
#include "tools/ctl_common.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace ctl {

// Turns a failed Result into a RunError that keeps just the error's text, so a caller's next
// statement runs only on success.
void take(plexa::Result<void> r) {
  if (!r) throw RunError(r.error().text);
}

// The error carries no place in a file. When this runs inside the callback of forEachLine, that
// function adds the place.
int64_t parseTimeArg(const std::string& text) {
  auto t = plexa::parseTime(text);
  if (!t) throw UsageError(t.error().text);
  return *t;
}

// Both bounds are inclusive. A leading minus is read, but a plus sign, a blank or trailing
// characters make the text "not a whole number", because from_chars must consume it to the last
// character.
int64_t parseInteger(const std::string& text, int64_t low, int64_t high, const char* what) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // On overflow from_chars still moves `end` past the digits but leaves v at 0. Twenty nines
  // therefore count as whole, and `ec` has to be tested before v, since 0 could lie inside the
  // range.
  bool whole = !text.empty() && end == text.data() + text.size();
  if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    throw UsageError(std::string(what) + " " + plexa::quoted(text) + " is not a whole number");
  }
  // A number past 64 bits is out of range like any other: the range named is the field's.
  if (ec == std::errc::result_out_of_range || v < low || v > high) {
    throw UsageError(std::string(what) + " " + plexa::quoted(text) + " is out of range: " + std::to_string(low) +
                     " to " + std::to_string(high));
  }
  return v;
}

// Copies well-formed characters unchanged and puts one U+FFFD in place of each malformed stretch,
// so the result can be longer than the input. It never fails, and empty text gives empty text.
std::string validUtf8(std::string_view text) {
  static const char replacement[] = "\xef\xbf\xbd";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    // The length of the character and the range of its second byte, which rules out overlong
    // forms, surrogates and code points past U+10FFFF; later bytes are 80 to BF.
    size_t length = 0;
    // Only the second byte has a narrowed range. For e0 80 80 the low bound becomes a0, so 80 does
    // not fit. The e0 is replaced alone, then each 80, which cannot start a character, is replaced
    // too: three replacements.
    unsigned char low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    }
    // A character cut short is replaced as one unit. For e2 82 followed by "A", good reaches 2,
    // one replacement is written, i moves by 2 and the "A" is kept. The same happens when the text
    // ends early. A byte that cannot lead leaves good at 0, and i must still advance by 1 or the
    // loop would not end.
    size_t good = length == 0 ? 0 : 1;  // bytes of the character that fit so far
    while (good > 0 && good < length && i + good < n) {
      unsigned char next = byte(i + good);
      if (next < (good == 1 ? low : 0x80) || next > (good == 1 ? high : 0xbf)) break;
      good++;
    }
    if (good == length && length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += replacement;
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

// Returns one flag per node number, so order, duplicates and overlapping ranges make no
// difference: "1,4-6" sets 1, 4, 5 and 6. An empty list or a stray comma yields an empty item,
// which parseInteger rejects.
std::vector<bool> parseNodeList(const std::string& text) {
  std::vector<bool> nodes(ZIRNODES, false);
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The search starts at the second character so that a leading minus stays with its number:
    // "-3" is then reported as out of range instead of as a range with no start.
    size_t dash = item.find('-', 1);
    int64_t first = parseInteger(item.substr(0, dash), 0, ZIRNODES - 1, "node");
    int64_t last = dash == std::string::npos ? first : parseInteger(item.substr(dash + 1), 0, ZIRNODES - 1, "node");
    if (last < first) throw UsageError("node range " + plexa::quoted(item) + " runs backwards");
    for (int64_t n = first; n <= last; n++) nodes[static_cast<size_t>(n)] = true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return nodes;
}

std::vector<uint8_t> parseHex(const std::string& text) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.empty() || text.size() % 2 != 0) {
    throw UsageError("packet " + plexa::quoted(text) + " is not hexadecimal bytes (two digits each, such as 0aff10)");
  }
  // The length is even and not zero from here on, which keeps text[i + 1] inside the string.
  // "0aff10" becomes 10, 255, 16.
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      throw UsageError("packet " + plexa::quoted(text) + " is not hexadecimal bytes (two digits each, such as 0aff10)");
    }
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Quotes and # are special only where a word starts: a#b is one word, and a quote later in a bare
// word is kept as it stands. A quoted "" gives an empty word, so callers can receive one. Carriage
// return counts as a blank, so lines ending in CR LF read the same.
std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      i++;
      continue;
    }
    if (c == '#') break;
    std::string word;
    if (c == '"') {
      // i enters on the opening quote and leaves on the closing one. An escape moves i to its
      // second character, and the loop's own step then passes it.
      for (i++;; i++) {
        if (i >= line.size()) throw UsageError("a quoted text has no closing \"");
        if (line[i] == '"') break;
        if (line[i] == '\\') {
          if (++i >= line.size()) throw UsageError("a quoted text has no closing \"");
          switch (line[i]) {
            case 'n': word += '\n'; break;
            case 't': word += '\t'; break;
            case '"': word += '"'; break;
            case '\\': word += '\\'; break;
            default:
              throw UsageError("unknown escape " + plexa::quoted(std::string("\\") + line[i]) + " in a quoted text");
          }
          continue;
        }
        word += line[i];
      }
      i++;
      // Only a blank or the end of the line may follow the closing quote; even a # comment needs a
      // blank before it.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        throw UsageError("a quoted text must end its word");
      }
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') word += line[i++];
    }
    words.push_back(std::move(word));
  }
  return words;
}

// Lines that are blank or hold only a comment are not passed on, but they are counted, so the
// numbers match the file. A UsageError from splitting or from the callback is thrown again with
// its place in front; other exceptions pass through unchanged. The first error ends the reading.
void forEachLine(std::istream& in, const std::string& name,
                 const std::function<void(const std::string& where, const std::vector<std::string>& words)>& take) {
  std::string text;
  for (int number = 1; std::getline(in, text); number++) {
    std::string where = name + ":" + std::to_string(number);
    try {
      std::vector<std::string> words = splitWords(text);
      if (!words.empty()) take(where, words);
    } catch (const UsageError& e) {
      throw UsageError(where + ": " + e.what(), true);
    }
  }
}

namespace {

// Shared between the handler and normal code. A read end of -1 means the pipe and the handlers do
// not exist yet.
int signalFds[2] = {-1, -1};
volatile sig_atomic_t gotSignal = 0;

// Restricted to what a handler may do: set a flag and call write. The flag is set first, so code
// woken by the pipe already finds signalled() true. errno is restored because the interrupted code
// may be about to read it.
void onSignal(int) {
  gotSignal = 1;
  int saved = errno;
  (void)!write(signalFds[1], "", 1);  // a full pipe already says it
  errno = saved;
}

}  // namespace

int signalPipe() {
  if (signalFds[0] < 0) {
    // The pipe must exist before the handlers are installed, or an early signal would write to
    // descriptor -1. O_NONBLOCK makes the handler's write fail on a full pipe instead of hanging
    // the process.
    if (pipe2(signalFds, O_CLOEXEC | O_NONBLOCK) < 0) throw RunError("cannot create a pipe for signals");
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait in progress ends with EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  return signalFds[0];
}

// Nothing clears the flag, so once true this stays true for the life of the process.
bool signalled() { return gotSignal != 0; }

// Each name's index in RECORD_KIND_NAMES is its bit position, so repeated names are harmless.
// "all" and "none" are special only as the entire list; beside a comma they are looked up like
// other names.
uint16_t parseRecordKinds(const std::string& list) {
  if (list == "all") return RECORD_ALL;
  if (list == "none") return 0;
  uint16_t kinds = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int bit = plexa::numberOf(plexa::RECORD_KIND_NAMES, name);
    if (bit < 0) {
      throw UsageError("--records: " + plexa::quoted(name) +
                       " is none of frame, reception, radio_state, attribute, figure (or all, none)");
    }
    kinds = static_cast<uint16_t>(kinds | (1u << bit));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return kinds;
}

uint32_t parseFigureInterval(const std::string& text) {
  auto t = plexa::parseTime(text);
  if (!t) throw UsageError("--figures: " + t.error().text);
  constexpr int64_t perMs = TICKS_PER_SECOND / 1000;
  // The first test rules out zero and negative times, the second a fraction of a millisecond, and
  // the third keeps the cast below from losing bits. A time of 1.5 s gives 1500.
  if (*t < perMs || *t % perMs != 0 || *t / perMs > UINT32_MAX) {
    throw UsageError("--figures " + plexa::quoted(text) + " is not a whole number of milliseconds, at least 0.001 s");
  }
  return static_cast<uint32_t>(*t / perMs);
}

// Uses the caller's command connection when there is one; otherwise it opens its own, which lasts
// until this function returns. With no records wanted, no connection is made.
void askForRecords(const plexa::EventConnection& events, const Options& options, plexa::CommandConnection* commands) {
  if (options.records == 0) return;
  std::optional<plexa::CommandConnection> own;
  if (commands == nullptr) {
    own.emplace(take(plexa::CommandConnection::connect(options.connect())));
    commands = &*own;
  }
  take(plexa::askForRecords(*commands, events, options.records, options.figureInterval, options.limit()));
}

ProgressMode parseProgress(const std::string& flag) {
  if (flag.empty()) return ProgressMode::off;
  if (flag == "auto" || flag == "true") return ProgressMode::terminal;
  if (flag == "always") return ProgressMode::always;
  throw UsageError("--progress takes no value or \"always\", not " + plexa::quoted(flag));
}

plexa::Millis Options::limit() const { return plexa::Millis(std::llround(waitSeconds * 1000)); }

// Building these options also installs the signal handlers through signalPipe(), so from then on
// SIGINT and SIGTERM no longer end the process by themselves.
plexa::ConnectOptions Options::connect() const {
  plexa::ConnectOptions o;
  o.endpoint = endpoint;
  o.wait = limit();
  o.interruptFd = signalPipe();
  return o;
}

Progress::Progress(ProgressMode mode, std::optional<int64_t> until)
    : on_(mode == ProgressMode::always || (mode == ProgressMode::terminal && isatty(2))),
      until_(until),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

// The first time is noted before the 100 ms throttle, so the rate counts from the first message
// even when that call draws nothing. A run shorter than 100 ms draws no line at all.
void Progress::update(int64_t simTime, uint64_t messages) {
  if (!on_) return;
  if (!firstTime_ && messages > 0) firstTime_ = simTime;
  auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  draw(simTime, messages);
}

void Progress::draw(int64_t simTime, uint64_t messages) {
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Simulated time is measured from the first message, wall time from construction. 30 simulated
  // seconds in 10 wall seconds give a rate of 3; with 60 more to go, the ETA is 20 s, shown as
  // 0:00:20.
  double simSeconds = static_cast<double>(simTime - firstTime_.value_or(simTime)) / TICKS_PER_SECOND;
  double rate = wall > 0 ? simSeconds / wall : 0;
  char line[160];
  int n = std::snprintf(line, sizeof line, "\r%s  %.1f sim s/s  %.0f msg/s", plexa::timeText(simTime).c_str(),
                        rate, wall > 0 ? static_cast<double>(messages) / wall : 0.0);
  // snprintf returns the length it wanted, which may exceed the buffer. The ETA is added only when
  // the first part fitted, so line + n stays inside the array.
  if (until_ && rate > 0 && n > 0 && static_cast<size_t>(n) < sizeof line) {
    double left = std::max(0.0, static_cast<double>(*until_ - simTime) / TICKS_PER_SECOND / rate);
    long s = std::lround(left);
    std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  ETA %ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  }
  std::fprintf(stderr, "%s\x1b[K", line);
  std::fflush(stderr);
  drawn_ = true;
}

// Call this before writing other text to stderr, or that text lands on the progress line. It may
// be called repeatedly, and a later update can draw again.
void Progress::finish() {
  if (drawn_) {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }
  drawn_ = false;
}

std::optional<std::string> lateJoin(const plexa::Event& first) {
  if (!plexa::joinedLate(first)) return std::nullopt;
  return "joined at " + plexa::timeText(first.header.time) + ": earlier events were not seen";
}

namespace {

// Takes events without handling them until the run ends or a signal arrives.
void drain(plexa::EventConnection& events, Progress& progress, Followed& f) {
  for (;;) {
    // The event that ended the following may still be held on entry, so the acknowledgement comes
    // before the first receive.
    if (events.holding()) {
      if (auto a = events.acknowledge(); !a) return;  // the simulator has gone
    }
    uint64_t before = events.received();
    auto ev = events.receive(std::chrono::milliseconds(100));
    if (ev) {
      // f.events is passed but not raised: drained events do not count as followed.
      progress.update(ev->header.time, f.events);
      continue;
    }
    if (ev.error().code == plexa::Errc::timeout || events.received() > before) continue;  // in step still
    if (ev.error().code == plexa::Errc::interrupted) f.how = Ended::signal;
    return;  // the run is over, or the connection with it
  }
}

}  // namespace

Followed follow(plexa::EventConnection& events, const Options& options,
                const std::function<Next(const plexa::Event&)>& handle) {
  Progress progress(options.progress, options.until);
  Followed f;
  bool first = true;
  for (;;) {
    // The count tells two failures apart: if it rose during a failed receive, an event was taken
    // but could not be decoded, and following can go on; if not, the connection itself failed or
    // closed.
    uint64_t before = events.received();
    auto ev = events.receive(std::chrono::milliseconds(100));  // a pause redraws the progress line
    if (!ev) {
      const plexa::Error& e = ev.error();
      if (e.code == plexa::Errc::timeout) {
        progress.update(f.lastTime, f.events);
        continue;
      }
      if (e.code == plexa::Errc::interrupted) {
        f.how = Ended::signal;
        break;
      }
      if (events.received() > before) {  // taken whole: the stream is still in step
        if (f.skipped++ == 0) {
          progress.finish();
          std::fprintf(stderr, "plexa-ctl: skipped an event: %s\n", e.text.c_str());
        }
        // The handler never sees a skipped event, so a held one is acknowledged here before the
        // next receive.
        if (events.holding()) {
          if (auto a = events.acknowledge(); !a) {
            f.how = Ended::broken;
            f.error = a.error().text;
            break;
          }
        }
        continue;
      }
      // A connection closed before its first event was refused (a fifth front end), not
      // a run that ended: nothing was followed.
      if (e.code == plexa::Errc::closed && events.received() > 0) break;
      f.how = Ended::broken;
      f.error = e.text;
      break;
    }
    if (first) {
      first = false;
      if (auto late = lateJoin(*ev)) {
        progress.finish();
        std::fprintf(stderr, "plexa-ctl: %s\n", late->c_str());
      }
    }
    // An event exactly at the limit is still handled. The first one past it is neither handled nor
    // counted, and it is what ends the following.
    if (options.until && ev->header.time > *options.until) {
      f.how = Ended::until;
      if (!options.detach) drain(events, progress, f);
      if (f.how == Ended::signal) f.how = Ended::until;  // what was asked was reached
      break;
    }
    // Keeps the shown time from going backwards; the timeout branch above redraws with it.
    f.lastTime = std::max(f.lastTime, ev->header.time);
    f.events++;
    Next next = handle(*ev);
    progress.update(f.lastTime, f.events);
    if (next == Next::more) continue;
    // Set before draining, so a signal during the drain replaces it with Ended::signal, unlike the
    // time limit above, which is put back.
    f.how = Ended::left;
    if (next == Next::drain) drain(events, progress, f);
    break;
  }
  progress.finish();
  if (f.skipped > 1) {
    std::fprintf(stderr, "plexa-ctl: skipped %llu events in all that could not be decoded\n",
                 static_cast<unsigned long long>(f.skipped));
  }
  return f;
}

// Only a broken connection is an error here. A signal, the time limit or a handler that left
// passes, and callers who care must look at `how`.
void check(const Followed& followed) {
  if (followed.how == Ended::broken) throw RunError(followed.error);
}

}  // namespace ctl
