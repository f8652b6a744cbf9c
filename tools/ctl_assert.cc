// `plexa-ctl assert`.
#include "tools/ctl_assert.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <tuple>

namespace ctl {

namespace {

// Checks a file of expectations, one a line, against the events of a followed run. parseLine turns
// a line's words into an Expectation, and Checker holds them with what has been seen so far. For
// each event, Checker first settles the expectations whose time has passed, then applies the event
// to the node states, then matches it against the expectations still open. A failed expectation is
// thrown as a RunError, which assertRun prints as the events are followed. When following ends,
// finish settles what the end allows and returns the rest as not reached.
const char* const FORMS =
    "at TIME led NODE green|red|yellow on|off, at TIME counter NODE VALUE, by TIME line NODE|* \"TEXT\", "
    "never line NODE|* \"TEXT\", at T1..T2 line NODE|* \"TEXT\", never T1..T2 line NODE|* \"TEXT\", "
    "at T1..T2 uart NODE [data BYTE ...], at T1..T2 radio NODE count [>=|<=] N, "
    "at TIME attr NODE NAME [=|<=|>=] VALUE, by TIME attr NODE NAME [=|<=|>=] VALUE, "
    "at T1..T2 attr NODE NAME [=|<=|>=] VALUE or never [T1..T2] attr NODE NAME [=|<=|>=] VALUE";

// Escapes the quote, the backslash, the line feed and the tab, so a"b is shown as "a\"b"; other
// bytes go out as they are.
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

// Takes off one line feed at most: a text ending in two keeps the first.
std::string withoutNewline(const std::string& s) {
  return !s.empty() && s.back() == '\n' ? s.substr(0, s.size() - 1) : s;
}

// -1 stands for any node, and event() skips its node check for a negative number. Only the line
// forms come through here; the others parse a node number directly and have no "*".
int lineNode(const std::string& word) {
  return word == "*" ? -1 : static_cast<int>(parseInteger(word, 0, ZIRNODES - 1, "node"));
}

std::string whose(int node) { return node < 0 ? "any node" : "node " + std::to_string(node); }

// Words both the expected and the seen value. An empty one means that no message has told the
// value yet, which is not the same as off or 0.
std::string valueText(Signal signal, std::optional<int64_t> v) {
  if (signal == COUNTER) return !v ? "no counter message yet" : "counter " + std::to_string(*v);
  return !v ? "no LED message yet" : *v != 0 ? "on" : "off";
}

bool isWindow(const std::string& word) { return word.find("..") != std::string::npos; }

// "T1..T2", both ends in it.
std::pair<int64_t, int64_t> parseWindow(const std::string& word) {
  // The caller must have checked isWindow: without the dots, find gives npos and both substr calls
  // would cut the wrong text. The split is at the first pair of dots, so "1.5..2" gives "1.5" and
  // "2".
  size_t dots = word.find("..");
  int64_t from = parseTimeArg(word.substr(0, dots));
  int64_t to = parseTimeArg(word.substr(dots + 2));
  // Equal ends are allowed and make a window of a single moment.
  if (to < from) throw UsageError("window " + plexa::quoted(word) + " ends before it begins");
  return {from, to};
}

// The words' places that hold a quoted text, so that the line is shown as it was written.
bool isTextWord(const std::vector<std::string>& w, size_t i) {
  // An attribute's value is the last word; a text is shown quoted when it would not read back.
  if (std::find(w.begin(), w.end(), "attr") != w.end()) {
    // A value with a blank, a tab, a quote, a backslash or a # would be split, unescaped or cut if
    // read again bare, so it is shown quoted.
    return i + 1 == w.size() && w[i].find_first_of(" \t\"\\#") != std::string::npos;
  }
  // The text is word 3 in "never line NODE TEXT" and word 4 once a window stands before "line".
  if (w[0] == "never") return i == (w.size() > 1 && w[1] == "line" ? 3u : 4u);
  return (w[0] == "by" || w[0] == "at") && w.size() > 2 && w[2] == "line" && i == 4;
}

// The whole word must be a finite number. from_chars stops at the first character it cannot use,
// so the end is compared too: "12a" is no number, and neither are "inf" and an empty word.
std::optional<double> numberOf(const std::string& word) {
  double v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// "NODE NAME [=|<=|>=] VALUE" from w[at] on, into an attribute's expectation.
Expectation attrExpectation(Expectation e, const std::vector<std::string>& w, size_t at) {
  // Three words are "2 hops 3", four are "2 hops >= 3". The callers have seen "attr" just before
  // w[at] with at least one word after it, so the subtraction cannot wrap.
  const size_t left = w.size() - at;
  if (left != 3 && left != 4) throw UsageError(std::string("an expectation is ") + FORMS);
  e.node = static_cast<int>(parseInteger(w[at], 0, ZIRNODES - 1, "node"));
  e.attr = w[at + 1];
  if (left == 4) {
    const std::string& op = w[at + 2];
    if (op != "=" && op != "<=" && op != ">=") throw UsageError("a comparison is =, <= or >=, not " + plexa::quoted(op));
    e.compare = op == "=" ? Expectation::EQUAL : op == ">=" ? Expectation::AT_LEAST : Expectation::AT_MOST;
  }
  // Both the word and its number are kept, because the attribute's kind is known only when an
  // update comes: "3" can match the text "3" or the number 3.
  e.word = w.back();
  e.number = numberOf(e.word);
  if (e.compare != Expectation::EQUAL && !e.number) {
    throw UsageError("<= and >= compare numbers, and " + plexa::quoted(e.word) + " is none");
  }
  return e;
}

// Picks the form from the words at fixed places and their count; a line that fits none falls
// through to the error at the end. For example, "at 5 led 3 red on" has six words, is no window,
// and becomes a STATE for node 3 with value 1. The attribute forms are tried first.
Expectation parseLine(const std::vector<std::string>& w) {
  Expectation e{};
  // The attribute forms: "at TIME", "by TIME", "at T1..T2", "never [T1..T2]", then "attr".
  const size_t attrAt = w.size() > 2 && w[1] == "attr" ? 1 : w.size() > 3 && w[2] == "attr" ? 2 : 0;
  // The line is put together again from its words, with one blank between them and quotes around
  // texts, for the failure messages.
  std::string joined;
  for (size_t i = 0; i < w.size(); i++) joined += (i > 0 ? " " : "") + (isTextWord(w, i) ? quoted(w[i]) : w[i]);
  e.text = joined;
  // w[at] is the node and w[at + 1] the text, so the caller checks the word count first. It
  // returns a copy of e, so times must be set before the call.
  auto line = [&](size_t at, Expectation::Kind kind) {
    e.kind = kind;
    e.node = lineNode(w[at]);
    e.needle = w[at + 1];
    return e;
  };
  // INT64_MAX keeps the window open for every event. wholeRun keeps the expectation out of the
  // timed ones, so finish decides it.
  if (attrAt == 1 && w[0] == "never") {
    e.kind = Expectation::ATTR_NONE;
    e.wholeRun = true;
    e.time = INT64_MAX;
    return attrExpectation(e, w, 2);
  }
  // "at TIME" asks for the value held at that time, while "by TIME" and "at T1..T2" ask for some
  // update within the time given. A single update can meet the latter even if a later one changes
  // the value again.
  if (attrAt == 2 && (w[0] == "at" || w[0] == "by" || w[0] == "never")) {
    if (isWindow(w[1])) {
      if (w[0] == "by") throw UsageError("by takes a time, not a window: " + plexa::quoted(w[1]));
      std::tie(e.from, e.time) = parseWindow(w[1]);
      e.kind = w[0] == "never" ? Expectation::ATTR_NONE : Expectation::ATTR_SOME;
    } else {
      if (w[0] == "never") throw UsageError("never takes a window T1..T2, or none, not " + plexa::quoted(w[1]));
      e.time = parseTimeArg(w[1]);
      e.kind = w[0] == "at" ? Expectation::ATTR_STATE : Expectation::ATTR_SOME;
    }
    return attrExpectation(e, w, 3);
  }
  if (w[0] == "at" && w.size() >= 4 && isWindow(w[1])) {
    std::tie(e.from, e.time) = parseWindow(w[1]);
    if (w[2] == "line" && w.size() == 5) return line(3, Expectation::LINE);
    // "data" with no byte after it makes five words, fits neither case and ends in the error
    // below.
    if (w[2] == "uart" && (w.size() == 4 || (w.size() > 5 && w[4] == "data"))) {
      e.kind = Expectation::UART;
      e.node = static_cast<int>(parseInteger(w[3], 0, ZIRNODES - 1, "node"));
      if (w.size() > 5) {
        if (w.size() - 5 > static_cast<size_t>(DATA_LENGTH)) {
          throw UsageError("a packet has at most " + std::to_string(DATA_LENGTH) + " data bytes");
        }
        // An engaged data means that the bytes must match; left empty, any serial packet of the
        // node will do.
        e.data.emplace();
        for (size_t i = 5; i < w.size(); i++) {
          e.data->push_back(static_cast<uint8_t>(parseInteger(w[i], 0, 255, "byte")));
        }
      }
      return e;
    }
    if (w[2] == "radio" && (w.size() == 6 || w.size() == 7) && w[4] == "count") {
      e.kind = Expectation::RADIO_COUNT;
      e.node = static_cast<int>(parseInteger(w[3], 0, ZIRNODES - 1, "node"));
      if (w.size() == 7) {
        if (w[5] != ">=" && w[5] != "<=") throw UsageError("a count is N, >= N or <= N, not " + plexa::quoted(w[5]));
        e.compare = w[5] == ">=" ? Expectation::AT_LEAST : Expectation::AT_MOST;
      }
      e.value = parseInteger(w.back(), 0, INT32_MAX, "count");
      return e;
    }
  }
  if (w[0] == "at" && w.size() >= 3 && !isWindow(w[1])) {
    e.kind = Expectation::STATE;
    e.time = parseTimeArg(w[1]);
    if (w[2] == "led" && w.size() == 6) {
      e.node = static_cast<int>(parseInteger(w[3], 0, ZIRNODES - 1, "node"));
      // The search stops before COUNTER, so "counter" is not taken for a colour. The place found
      // becomes the Signal, so SIGNAL_NAMES must keep the order of that enum.
      auto colour = std::find(std::begin(SIGNAL_NAMES), std::begin(SIGNAL_NAMES) + COUNTER, w[4]);
      if (colour == std::begin(SIGNAL_NAMES) + COUNTER) {
        throw UsageError("LED " + plexa::quoted(w[4]) + " is not green, red or yellow");
      }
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
    e.time = parseTimeArg(w[1]);
    return line(3, Expectation::LINE);
  }
  if (w[0] == "never" && w.size() == 4 && w[1] == "line") {
    e.wholeRun = true;
    e.time = INT64_MAX;
    return line(2, Expectation::NO_LINE);
  }
  if (w[0] == "never" && w.size() == 5 && isWindow(w[1]) && w[2] == "line") {
    std::tie(e.from, e.time) = parseWindow(w[1]);
    return line(3, Expectation::NO_LINE);
  }
  // Wrong word counts end here as well as unknown words, so the message lists all the forms.
  throw UsageError(std::string("an expectation is ") + FORMS);
}

// Each byte brings its own leading blank, so the result goes straight after "with data".
std::string bytesText(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += " " + std::to_string(b);
  return out;
}

std::string compareText(Expectation::Compare c) {
  return c == Expectation::AT_LEAST ? ">= " : c == Expectation::AT_MOST ? "<= " : "= ";
}

// What the attribute's update (or last value) holds, as its expectations compare it.
bool satisfies(const Expectation& e, const plexa::AttributeValue& v) {
  // Texts have no order here, so only = can hold for them.
  if (v.kind == ATTRIBUTE_TEXT) return e.compare == Expectation::EQUAL && v.text == e.word;
  // A node attribute that names no node equals the word "none" and nothing else; its marker value
  // must not be compared as a number.
  if (v.kind == ATTRIBUTE_NODE && v.node == ATTRIBUTE_NO_NODE) return e.compare == Expectation::EQUAL && e.word == "none";
  if (!e.number) return false;
  // A node is compared by its number: node 5 satisfies ">= 3".
  const double have = v.kind == ATTRIBUTE_NODE ? v.node : v.number;
  // The doubles are compared exactly, with no tolerance.
  return e.compare == Expectation::EQUAL ? have == *e.number : e.compare == Expectation::AT_LEAST ? have >= *e.number
                                                                                               : have <= *e.number;
}

std::string attrText(const plexa::AttributeValue* v) {
  if (v == nullptr) return "no update yet";
  if (v->kind == ATTRIBUTE_TEXT) return v->name + " " + quoted(v->text);
  if (v->kind == ATTRIBUTE_NODE) return v->name + " " + (v->node == ATTRIBUTE_NO_NODE ? "none" : std::to_string(v->node));
  char number[32];
  // Seventeen digits tell any two doubles apart, so a value that just misses does not look equal
  // in the message; 0.1 is shown as 0.10000000000000001.
  std::snprintf(number, sizeof number, "%.17g", v->number);
  return v->name + " " + number;
}

// Takes at most DATA_LENGTH bytes, whatever the packet's length says. event() compares the whole
// list, so expected data 1 2 does not match a packet of 1 2 3.
std::vector<uint8_t> packetBytes(const ZIR_Msg& m) {
  std::vector<uint8_t> out;
  for (int i = 0; i < m.length && i < DATA_LENGTH; i++) out.push_back(static_cast<uint8_t>(m.data[i]));
  return out;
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

// met_ and count_ take their sizes from all_ after the move, so all_ must stay declared before
// them. timed_ holds indexes into all_ in order of time; the sort is stable, so expectations for
// the same time are settled in the file's order.
Checker::Checker(std::vector<Expectation> expectations)
    : all_(std::move(expectations)), met_(all_.size(), false), count_(all_.size(), 0) {
  for (size_t i = 0; i < all_.size(); i++) {
    if (!all_[i].wholeRun) timed_.push_back(i);
  }
  std::stable_sort(timed_.begin(), timed_.end(), [&](size_t a, size_t b) { return all_[a].time < all_[b].time; });
}

// Always throws, and its callers rely on that: event() would otherwise go on to mark a broken
// "never" as met.
void Checker::failed(const Expectation& e, int64_t at, const std::string& saw) const {
  std::string expected;
  switch (e.kind) {
    case Expectation::STATE: expected = valueText(e.signal, e.value); break;
    case Expectation::LINE: expected = "a line of " + whose(e.node) + " containing " + quoted(e.needle); break;
    case Expectation::NO_LINE: expected = "no line of " + whose(e.node) + " containing " + quoted(e.needle); break;
    case Expectation::UART:
      expected = "a serial packet of node " + std::to_string(e.node);
      if (e.data) expected += " with data" + bytesText(*e.data);
      break;
    case Expectation::RADIO_COUNT:
      expected = e.compare == Expectation::AT_LEAST ? "at least " : e.compare == Expectation::AT_MOST ? "at most " : "";
      expected += std::to_string(e.value) + " radio packets of node " + std::to_string(e.node);
      break;
    case Expectation::ATTR_STATE:
    case Expectation::ATTR_SOME:
      expected = "attribute " + e.attr + " of node " + std::to_string(e.node) + " " + compareText(e.compare) + e.word;
      break;
    case Expectation::ATTR_NONE:
      expected = "no update of attribute " + e.attr + " of node " + std::to_string(e.node) + " " + compareText(e.compare) +
                 e.word;
      break;
  }
  throw RunError(e.where + ": " + e.text + ": failed at " + plexa::timeText(at) + ": expected " + expected +
                     ", saw " + saw,
                 true);
}

// Decides the timed expectations whose time is strictly before the one given, as more events may
// still come at that time itself. With one due at 10 and events at 10, 10 and 11, it is settled
// when 11 comes. next_ only moves forward, so each is passed once.
void Checker::settle(int64_t before) {
  for (; next_ < timed_.size() && all_[timed_[next_]].time < before; next_++) {
    size_t i = timed_[next_];
    const Expectation& e = all_[i];
    switch (e.kind) {
      case Expectation::LINE:
      case Expectation::UART:
      case Expectation::ATTR_SOME:
        if (!met_[i]) failed(e, e.time, "none");
        break;
      case Expectation::NO_LINE:
      case Expectation::ATTR_NONE: break;  // a line or an update would have failed it as it came
      case Expectation::ATTR_STATE: {
        // The states hold every event up to the expectation's time and none after it, because
        // event() settles before it applies.
        const plexa::AttributeValue* v = states_[static_cast<uint16_t>(e.node)].attribute(e.attr);
        if (v == nullptr || !satisfies(e, *v)) failed(e, e.time, attrText(v));
        break;
      }
      case Expectation::RADIO_COUNT: {
        // An "at least" that was reached early is already marked; the others are judged by the
        // final count.
        if (met_[i]) break;
        int64_t n = count_[i];
        bool holds = e.compare == Expectation::EQUAL      ? n == e.value
                     : e.compare == Expectation::AT_LEAST ? n >= e.value
                                                          : n <= e.value;
        if (!holds) failed(e, e.time, std::to_string(n));
        break;
      }
      case Expectation::STATE: {
        std::optional<int64_t> seen = signalValue(states_[static_cast<uint16_t>(e.node)], e.signal);
        // An empty value is unequal to any number, so expecting "off" fails too when no LED
        // message has come.
        if (seen != e.value) failed(e, e.time, valueText(e.signal, seen));
        break;
      }
    }
  }
}

void Checker::event(const plexa::Event& event) {
  const int64_t t = event.header.time;
  // Must come before the event is applied: an expectation due at 10 would otherwise be judged by
  // the state after an event at 11.
  settle(t);
  (void)states_.apply(event);
  const int node = event.header.moteID;
  const auto* debug = std::get_if<plexa::DebugText>(&event.payload);
  const auto* uart = std::get_if<UARTMsgSentEvent>(&event.payload);
  const bool radio = std::holds_alternative<RadioMsgSentEvent>(event.payload);
  const auto* attr = std::get_if<plexa::NodeAttribute>(&event.payload);
  for (size_t i = 0; i < all_.size(); i++) {
    const Expectation& e = all_[i];
    // The state kinds are left to settle. Both ends of the window count, so an event exactly at
    // e.time can still meet or break the expectation.
    if (e.kind == Expectation::STATE || e.kind == Expectation::ATTR_STATE || met_[i] || t < e.from || t > e.time) continue;
    if (e.node >= 0 && e.node != node) continue;
    switch (e.kind) {
      case Expectation::LINE:
      case Expectation::NO_LINE:
        // A plain search for a part of the text, with case and blanks as written.
        if (debug == nullptr || debug->text.find(e.needle) == std::string::npos) break;
        if (e.kind == Expectation::NO_LINE) {
          failed(e, t, std::to_string(node) + ": " + quoted(withoutNewline(debug->text)));
        }
        met_[i] = true;
        break;
      case Expectation::UART:
        if (uart != nullptr && (!e.data || packetBytes(uart->message) == *e.data)) met_[i] = true;
        break;
      case Expectation::ATTR_SOME:
      case Expectation::ATTR_NONE: {
        // The name is checked on the event itself, since the states would also give a value set
        // long ago, which is no update.
        if (attr == nullptr || attr->name != e.attr) break;
        const plexa::AttributeValue* v = states_[static_cast<uint16_t>(node)].attribute(e.attr);
        if (v == nullptr || !satisfies(e, *v)) break;
        if (e.kind == Expectation::ATTR_NONE) failed(e, t, std::to_string(node) + ": " + attrText(v));
        met_[i] = true;
        break;
      }
      case Expectation::RADIO_COUNT:
        if (!radio) break;
        // Decided as soon as no later packet can change the answer.
        if (++count_[i] >= e.value && e.compare == Expectation::AT_LEAST) met_[i] = true;
        // The count only grows, so one packet too many decides "N" and "<= N" at once: for "count
        // 2" the third packet fails it without waiting for the window's end.
        if (count_[i] > e.value && e.compare != Expectation::AT_LEAST) failed(e, t, std::to_string(count_[i]));
        break;
      default: break;
    }
  }
}

// Ends the check: "before" is the first time that is not fully seen, and neversCut says that
// following stopped early. With before at 15, an unmet expectation due at 20 is returned as not
// reached, in the file's order.
std::vector<std::string> Checker::finish(int64_t before, bool neversCut, const std::string& why) {
  // Comes first, as a failure that is already certain is thrown rather than listed with the
  // undecided ones.
  settle(before);
  std::vector<std::string> open;
  for (size_t i = 0; i < all_.size(); i++) {
    const Expectation& e = all_[i];
    // A line or a packet seen holds whatever came after; a whole-run "never" is decided
    // unless the following was cut short.
    bool decided = met_[i] || (e.wholeRun ? !neversCut : e.time < before);
    if (!decided) open.push_back(e.where + ": " + e.text + ": not reached: " + why);
  }
  return open;
}

// Tells assertRun whether to ask for attribute records; without them the attribute expectations
// would have no updates to judge.
bool Checker::wantsAttributes() const {
  return std::any_of(all_.begin(), all_.end(), [](const Expectation& e) {
    return e.kind == Expectation::ATTR_STATE || e.kind == Expectation::ATTR_SOME || e.kind == Expectation::ATTR_NONE;
  });
}

// Returns EXIT_DONE only if every expectation was decided and none failed; one that was not
// reached counts as failed.
int assertRun(const Options& options, const std::string& path, bool failFast) {
  std::ifstream in(path);
  if (!in) throw UsageError("cannot read " + path);
  Checker checker(parseExpectations(in, path));  // every line checked before the run is joined
  auto events = take(plexa::EventConnection::connect(options.connect()));
  Options asking = options;
  asking.records = checker.wantsAttributes() ? RECORD_ATTRIBUTES : 0;
  askForRecords(events, asking);
  bool failed = false;
  // The failure is caught inside the callback, so that follow is told how to go on by a return
  // value instead of being left by an exception.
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
  // Returns before finish, so a reported failure is not followed by a list of expectations that
  // were not reached.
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
    // before and cut keep their first values here, so a whole-run "never" is reported as not
    // reached, even though nothing broke it.
    case Ended::signal: why = "stopped by a signal at " + plexa::timeText(run.lastTime); break;
    default: why = "the connection broke at " + plexa::timeText(run.lastTime); break;
  }
  // This can still throw a RunError, for an expectation that came due after the last event was
  // checked. It is outside the try above, so the error goes to the caller.
  std::vector<std::string> open = checker.finish(before, cut, why);
  check(run);
  for (const auto& line : open) std::fprintf(stderr, "%s\n", line.c_str());
  if (!open.empty()) return EXIT_FAILED;
  std::printf("%s: %zu %s, followed to %s\n", path.c_str(), checker.size(),
              checker.size() == 1 ? "expectation holds" : "expectations hold", plexa::timeText(run.lastTime).c_str());
  return EXIT_DONE;
}

}  // namespace ctl
