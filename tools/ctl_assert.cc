// `plexa-ctl assert`.
#include "tools/ctl_assert.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>

namespace ctl {

namespace {

const char* const FORMS =
    "at TIME led NODE green|red|yellow on|off, at TIME counter NODE VALUE, by TIME line NODE|* \"TEXT\" "
    "or never line NODE|* \"TEXT\"";

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string withoutNewline(const std::string& s) {
  return !s.empty() && s.back() == '\n' ? s.substr(0, s.size() - 1) : s;
}

int lineNode(const std::string& word) {
  return word == "*" ? -1 : static_cast<int>(parseInteger(word, 0, ZIRNODES - 1, "node"));
}

std::string whose(int node) { return node < 0 ? "any node" : "node " + std::to_string(node); }

std::string valueText(Signal signal, std::optional<int64_t> v) {
  if (signal == COUNTER) return !v ? "no counter message yet" : "counter " + std::to_string(*v);
  return !v ? "no LED message yet" : *v != 0 ? "on" : "off";
}

Expectation parseLine(const std::vector<std::string>& w) {
  Expectation e{};
  std::string joined;
  for (size_t i = 0; i < w.size(); i++) {
    bool isText = (w[0] == "by" && i == 4) || (w[0] == "never" && i == 3);
    joined += (i > 0 ? " " : "") + (isText ? quoted(w[i]) : w[i]);
  }
  e.text = joined;
  if (w[0] == "at" && w.size() >= 3) {
    e.kind = Expectation::AT;
    e.time = parseTimeArg(w[1]);
    if (w[2] == "led" && w.size() == 6) {
      e.node = static_cast<int>(parseInteger(w[3], 0, ZIRNODES - 1, "node"));
      auto colour = std::find(std::begin(SIGNAL_NAMES), std::begin(SIGNAL_NAMES) + COUNTER, w[4]);
      if (colour == std::begin(SIGNAL_NAMES) + COUNTER) throw UsageError("LED " + plexa::quoted(w[4]) + " is not green, red or yellow");
      e.signal = static_cast<Signal>(colour - std::begin(SIGNAL_NAMES));
      if (w[5] != "on" && w[5] != "off") throw UsageError("LED state " + plexa::quoted(w[5]) + " is not on or off");
      e.value = w[5] == "on";
      return e;
    }
    if (w[2] == "counter" && w.size() == 5) {
      e.node = static_cast<int>(parseInteger(w[3], 0, ZIRNODES - 1, "node"));
      e.signal = COUNTER;
      e.value = parseInteger(w[4], 0, INT32_MAX, "counter value");
      return e;
    }
  }
  if (w[0] == "by" && w.size() == 5 && w[2] == "line") {
    e.kind = Expectation::BY;
    e.time = parseTimeArg(w[1]);
    e.node = lineNode(w[3]);
    e.needle = w[4];
    return e;
  }
  if (w[0] == "never" && w.size() == 4 && w[1] == "line") {
    e.kind = Expectation::NEVER;
    e.node = lineNode(w[2]);
    e.needle = w[3];
    return e;
  }
  throw UsageError(std::string("an expectation is ") + FORMS);
}

}  // namespace

std::vector<Expectation> parseExpectations(std::istream& in, const std::string& name) {
  std::vector<Expectation> out;
  forEachLine(in, name, [&](const std::string& where, const std::vector<std::string>& words) {
    out.push_back(parseLine(words));
    out.back().where = where;
  });
  return out;
}

Checker::Checker(std::vector<Expectation> expectations)
    : all_(std::move(expectations)), met_(all_.size(), false) {
  for (size_t i = 0; i < all_.size(); i++) {
    if (all_[i].kind != Expectation::NEVER) timed_.push_back(i);
  }
  std::stable_sort(timed_.begin(), timed_.end(), [&](size_t a, size_t b) { return all_[a].time < all_[b].time; });
}

void Checker::failed(const Expectation& e, int64_t at, const std::string& saw) const {
  std::string expected;
  switch (e.kind) {
    case Expectation::AT: expected = valueText(e.signal, e.value); break;
    case Expectation::BY: expected = "a line of " + whose(e.node) + " containing " + quoted(e.needle); break;
    case Expectation::NEVER: expected = "no line of " + whose(e.node) + " containing " + quoted(e.needle); break;
  }
  throw RunError(e.where + ": " + e.text + ": failed at " + plexa::timeText(at) + ": expected " + expected +
                     ", saw " + saw,
                 true);
}

void Checker::settle(int64_t before) {
  for (; next_ < timed_.size() && all_[timed_[next_]].time < before; next_++) {
    size_t i = timed_[next_];
    const Expectation& e = all_[i];
    if (e.kind == Expectation::BY) {
      if (!met_[i]) failed(e, e.time, "none");
      continue;
    }
    std::optional<int64_t> seen = signalValue(states_[static_cast<uint16_t>(e.node)], e.signal);
    if (seen != e.value) failed(e, e.time, valueText(e.signal, seen));
  }
}

void Checker::event(const plexa::Event& event) {
  settle(event.header.time);
  (void)states_.apply(event);
  auto* debug = std::get_if<plexa::DebugText>(&event.payload);
  if (debug == nullptr) return;
  int node = event.header.moteID;
  for (size_t i = 0; i < all_.size(); i++) {
    const Expectation& e = all_[i];
    if (e.kind == Expectation::AT || met_[i] || (e.node >= 0 && e.node != node)) continue;
    if (debug->text.find(e.needle) == std::string::npos) continue;
    if (e.kind == Expectation::NEVER) {
      failed(e, event.header.time, std::to_string(node) + ": " + quoted(withoutNewline(debug->text)));
    }
    met_[i] = true;  // BY: its time is not past, or settle would have decided it
  }
}

std::vector<std::string> Checker::finish(int64_t before, bool neversCut, const std::string& why) {
  settle(before);
  std::vector<std::string> open;
  for (size_t i = 0; i < all_.size(); i++) {
    const Expectation& e = all_[i];
    bool decided = e.kind == Expectation::NEVER ? !neversCut : e.time < before;
    if (!decided) open.push_back(e.where + ": " + e.text + ": not reached: " + why);
  }
  return open;
}

int assertRun(const Options& options, const std::string& path, bool failFast) {
  std::ifstream in(path);
  if (!in) throw UsageError("cannot read " + path);
  Checker checker(parseExpectations(in, path));  // every line checked before the run is joined
  auto events = take(plexa::EventConnection::connect(options.connect()));
  bool failed = false;
  Followed run = follow(events, options, [&](const plexa::Event& e) {
    try {
      checker.event(e);
    } catch (const RunError& err) {
      std::fprintf(stderr, "%s\n", err.what());
      std::fflush(stderr);
      failed = true;
      return failFast ? Next::leave : Next::drain;
    }
    return Next::more;
  });
  if (failed) return EXIT_FAILED;
  // Which times the events seen settle: all up to the last one when the run ended, all up
  // to --until when an event passed it; otherwise more might have come at the last time.
  int64_t before = run.lastTime;
  bool cut = true;
  std::string why;
  switch (run.how) {
    case Ended::run:
      before = run.lastTime + 1;
      cut = false;
      why = "the run ended at " + plexa::timeText(run.lastTime);
      break;
    case Ended::until:
      before = *options.until + 1;
      cut = false;
      why = "followed to --until " + plexa::timeText(*options.until);
      break;
    case Ended::signal: why = "stopped by a signal at " + plexa::timeText(run.lastTime); break;
    default: why = "the connection broke at " + plexa::timeText(run.lastTime); break;
  }
  std::vector<std::string> open = checker.finish(before, cut, why);
  check(run);
  for (const auto& line : open) std::fprintf(stderr, "%s\n", line.c_str());
  if (!open.empty()) return EXIT_FAILED;
  std::printf("%s: %zu %s, followed to %s\n", path.c_str(), checker.size(),
              checker.size() == 1 ? "expectation holds" : "expectations hold", plexa::timeText(run.lastTime).c_str());
  return EXIT_DONE;
}

}  // namespace ctl
