// `plexa-ctl assert`: expectations over the event stream, checked while the run goes on.
//   at TIME led NODE green|red|yellow on|off      at TIME counter NODE VALUE
//   by TIME line NODE|* "TEXT"                    never line NODE|* "TEXT"
//   at T1..T2 line NODE|* "TEXT"                  never T1..T2 line NODE|* "TEXT"
//   at T1..T2 uart NODE [data BYTE ...]           at T1..T2 radio NODE count [>=|<=] N
//   at TIME attr NODE NAME [=|<=|>=] VALUE         by TIME attr NODE NAME [=|<=|>=] VALUE
//   at T1..T2 attr NODE NAME [=|<=|>=] VALUE       never [T1..T2] attr NODE NAME [=|<=|>=] VALUE
// "at TIME" sees the state after every message with a time at or before TIME; a window
// T1..T2 holds both ends. An attribute (a typed record) holds at TIME when the value of its
// last update at or before TIME satisfies the comparison (no update yet: it does not); "by",
// "at T1..T2" and "never" look at each update in their window. VALUE is a number, a text, or
// for a relation to a node ("parent") the node's number or "none"; <= and >= compare numbers. The first expectation that fails ends the check. One whose time
// the run did not reach is neither held nor failed: it is reported as not reached, and the
// check fails.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "client/plexa/client.h"
#include "tools/ctl_common.h"
#include "tools/ctl_leds.h"

namespace ctl {

struct Expectation {
  enum Kind {
    STATE,        // at TIME led|counter
    LINE,         // by TIME line, at T1..T2 line: a message containing the text
    NO_LINE,      // never line, never T1..T2 line
    UART,         // at T1..T2 uart: a serial packet sent
    RADIO_COUNT,  // at T1..T2 radio ... count: radio packets sent
    ATTR_STATE,   // at TIME attr: the attribute's value then
    ATTR_SOME,    // by TIME attr, at T1..T2 attr: an update that satisfies it
    ATTR_NONE,    // never attr, never T1..T2 attr
  };
  enum Compare { EQUAL, AT_LEAST, AT_MOST };
  std::string where;  // "FILE:LINE"
  std::string text;   // the line as written, without its comment
  Kind kind;
  int64_t from = 0;   // the window's first time
  int64_t time = 0;   // STATE's time, or the window's last time
  bool wholeRun = false;  // NO_LINE without a window
  int node = -1;      // -1 for any node (LINE, NO_LINE)
  Signal signal = GREEN;  // STATE
  int64_t value = 0;  // STATE; RADIO_COUNT's number
  Compare compare = EQUAL;  // RADIO_COUNT
  std::string needle;  // LINE, NO_LINE
  std::optional<std::vector<uint8_t>> data;  // UART: the packet's valid bytes, when given
  std::string attr;                          // ATTR_*: the attribute's name; compare, and:
  std::string word;                          //   the value as written
  std::optional<double> number;              //   the value, when it is a number
};

// Every line is checked first; the first bad one throws a located UsageError.
std::vector<Expectation> parseExpectations(std::istream& in, const std::string& name);

// Takes the events in order; throws a located RunError at the first expectation that fails.
class Checker {
 public:
  explicit Checker(std::vector<Expectation> expectations);
  void event(const plexa::Event& event);
  // The following is over: what is open before `before` is decided now (throwing at the
  // first that fails); the rest was not reached, and so were the `never` lines when
  // `neversCut`. Returns a line for each not reached, "FILE:LINE: TEXT: not reached: why".
  std::vector<std::string> finish(int64_t before, bool neversCut, const std::string& why);
  size_t size() const { return all_.size(); }
  bool wantsAttributes() const;  // some expectation is about an attribute

 private:
  void settle(int64_t before);  // decides AT and BY expectations whose time is before this
  [[noreturn]] void failed(const Expectation& e, int64_t at, const std::string& saw) const;

  std::vector<Expectation> all_;
  std::vector<size_t> timed_;  // AT and BY, by time then line; the first `next_` are decided
  size_t next_ = 0;
  std::vector<bool> met_;      // LINE, UART: seen; RADIO_COUNT: at least N seen
  std::vector<int64_t> count_; // RADIO_COUNT: packets in the window so far
  plexa::NodeStates states_;
};

// With `failFast`, leaves the run at the first failure; otherwise it reports it at once
// and goes on acknowledging to the end of the run, which a -gui run waits for.
int assertRun(const Options& options, const std::string& path, bool failFast);

}  // namespace ctl
