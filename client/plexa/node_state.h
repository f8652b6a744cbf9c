// What a run's events say about each node: its LEDs, its counter, whether it is on, when it
// last started, and the packets and readings it reported. The one reading every front end uses.
// Not locked: one thread feeds it; a front end that shares it between threads holds its own lock.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"  // beside this header, in the source tree and where it is installed

namespace plexa {

// The one name of each event type (0 to 4, and the typed records 12 to 17), as recordings,
// pages and messages write it; "unknown" for any other number.
const char* eventTypeName(uint16_t type);
// The inverse; -1 for a name that is none of them.
int eventTypeNumber(std::string_view name);

// The one name of each value of the typed records' fields, as recordings write them, by number.
inline constexpr const char* RECORD_KIND_NAMES[] = {"frame", "reception", "radio_state", "attribute", "figure"};  // bit i
inline constexpr const char* RECEPTION_NAMES[] = {"received", "crc", "cut", "nothing", "radio_off"};
inline constexpr const char* RADIO_STATE_NAMES[] = {"off", "listen", "receive", "transmit"};
inline constexpr const char* ATTRIBUTE_KIND_NAMES[] = {"number", "text", "node"};
inline constexpr const char* FIGURE_KIND_NAMES[] = {"count", "time", "sample", "vector", "value", "network"};
static_assert(std::size(RECORD_KIND_NAMES) == 5 && RECORD_ALL == 31);
static_assert(std::size(RECEPTION_NAMES) == RECEPTION_OUTCOMES && std::size(RADIO_STATE_NAMES) == RADIO_STATES_ON_WIRE);

// The name of value `v` in a table above, "unknown" past its end; and the inverse, -1 for none.
template <size_t N>
const char* nameOf(const char* const (&names)[N], size_t v) {
  return v < N ? names[v] : "unknown";
}
template <size_t N>
int numberOf(const char* const (&names)[N], std::string_view name) {
  for (size_t i = 0; i < N; i++) {
    if (name == names[i]) return static_cast<int>(i);
  }
  return -1;
}

// Simulated seconds of a tick count.
inline constexpr double secondsOf(int64_t ticks) { return static_cast<double>(ticks) / TICKS_PER_SECOND; }

// Whether the first event a front end receives shows that the run began before it joined:
// its time is past 0. (A -gui run that another front end joined first at time 0 cannot be
// told apart from a run without -gui.)
inline bool joinedLate(const Event& first) { return first.header.time > 0; }

enum Led : uint8_t { LED_GREEN = 0, LED_RED = 1, LED_YELLOW = 2 };
inline constexpr const char* LED_NAMES[] = {"green", "red", "yellow"};
inline constexpr uint8_t ALL_LEDS = 7;

// What one debug message says, from its text alone. A final line end is not part of the
// message: "LEDS: Red on." and "LEDS: Red on.\n" read the same.
struct MessageMeaning {
  enum Kind : uint8_t {
    none,     // says nothing about a node's state
    led,      // "LEDS: Green on." and the five others
    counter,  // "timer fired, counter: 4"
    start,    // "LEDS: initialized.": printed inside every start of a node
    booting,  // "BOOT: Mote booting at time ...": the node's boot event came due
    sending,  // "RADIO: frame of N bits goes on the air, ...": the node's radio transmits
    sent,     // "RADIO: frame sent.": it has stopped
    framing,  // "PACKET: sending a frame of N bytes to A.": value N, address A
    received, // "PACKET: received a frame of N bytes for A.": value N, address A
    crcDropped,  // "CRC: frame dropped: ...": a whole frame arrived with a wrong checksum
    cut,      // "PACKET: frame dropped: length ..." or "PACKET: frame lost after ...": it ended early
  };
  Kind kind = none;
  Led which = LED_GREEN;  // led
  bool lit = false;       // led
  int32_t value = 0;      // counter; the frame's bytes for framing and received
  uint16_t address = 0;   // framing and received
};
MessageMeaning readMessage(std::string_view text);

enum class Power : uint8_t { unknown, on, off };

// A node attribute as its last update left it (an AttributeEvent).
struct AttributeValue {
  std::string name;
  uint8_t kind = ATTRIBUTE_NUMBER;     // ATTRIBUTE_
  double number = 0;                   // ATTRIBUTE_NUMBER
  std::string text;                    // ATTRIBUTE_TEXT
  uint16_t node = ATTRIBUTE_NO_NODE;   // ATTRIBUTE_NODE: the other node
  int64_t time = 0;                    // of the update
};

struct NodeState {
  uint8_t leds = 0;                        // bit (1 << Led) set: that LED is lit
  uint8_t ledsKnown = 0;                   // bit set: something has told that LED's state
  std::optional<int32_t> counter;          // unknown until a start or a counter message
  Power power = Power::unknown;
  std::optional<int64_t> started;          // time of the latest start seen
  uint64_t radioSent = 0;                  // radio-sent events of the node
  uint64_t uartSent = 0;                   // serial-sent events of the node
  std::optional<ZIR_Msg> lastRadio;
  std::optional<ZIR_Msg> lastUart;
  std::optional<ADCDataReadyEvent> lastAdc;
  std::optional<bool> transmitting;        // unknown until its radio's messages tell it
  std::optional<uint8_t> radio;            // RADIO_ state, from radio-state records
  std::vector<AttributeValue> attributes;  // each name's last update, in the order first set

  // 1 lit, 0 dark, -1 not known.
  int led(Led which) const { return (ledsKnown >> which & 1) == 0 ? -1 : leds >> which & 1; }
  // The attribute of that name; null when none was set.
  const AttributeValue* attribute(std::string_view name) const;
};

// Each declared figure's values at each node, as the latest figure records gave them.
struct FigureState {
  std::string module;
  std::string name;
  uint8_t kind = FIGURE_COUNT;  // FIGURE_
  int64_t time = 0;             // of the latest values
  std::vector<double> values;   // by node (one value for a FIGURE_NETWORK); NaN where no record gave one
};

class Figures {
 public:
  // A figure record (any other event changes nothing); true when it was one.
  bool apply(const Event& event);
  const std::vector<FigureState>& all() const { return figures_; }
  const FigureState* find(std::string_view module, std::string_view name) const;
  void clear() { figures_.clear(); }

 private:
  std::vector<FigureState> figures_;  // in the order their first record came
};

// What a call changed, as bits.
enum Changed : uint32_t {
  CHANGED_LEDS = 1,
  CHANGED_COUNTER = 2,
  CHANGED_POWER = 4,
  CHANGED_STARTED = 8,
  CHANGED_RADIO = 16,
  CHANGED_UART = 32,
  CHANGED_ADC = 64,
  CHANGED_NODE_COUNT = 128,
  CHANGED_TRANSMITTING = 256,
  CHANGED_RADIO_STATE = 512,
  CHANGED_ATTRIBUTES = 1024,
  CHANGED_FIGURES = 2048,  // of the network: a figure record, whatever its node
};

// The state of nodes 0 to limit - 1 (ZIRNODES unless told otherwise: a display may take any
// node the protocol can number) as the events taken so far tell it.
//
// The rules, each from what the simulator does:
// - A start ("LEDS: initialized.") zeroes the node: its LEDs dark, its counter 0, though
//   no counter message says so: starting a node clears its component state, and the
//   counter counts again from 0. Its time is the node's start time.
// - "BOOT: Mote booting" only says the node is on: a node turned on before its boot time
//   is not started again by its boot event, so its counter stands.
// - A message of the node application (LEDs, counter, boot) or a packet of a node not
//   known to be off says it is on; other texts (the start-up's, the radio model's) carry
//   whichever node was current and say nothing.
// - A node turned off (switched()) is dark; until it starts again its messages are the
//   leftovers of work begun before, and change nothing.
// - The radio transmits from "RADIO: frame of N bits goes on the air" to "RADIO: frame
//   sent." (or the radio-sent event after it); a start or a turn-off ends a frame too. This
//   reading of the radio's text is for a stream without radio-state records: once a
//   beginning record grants them, only they say when a radio transmits.
// - Typed records, when the front end asked for them: a radio-state record is the node's
//   radio state (transmitting while it is RADIO_TRANSMIT), an attribute record sets that
//   attribute whatever the node's power (a sink sets its readings' origins' own). An
//   attribute keeps its last update: nothing clears it. Figure records go to figures().
//
// Only the nodes up to the highest one heard of take memory, so a display that takes any
// node number, or keeps copies of its states, pays for the nodes of its run. A reference
// from operator[] stays valid until the next apply() or switched().
class NodeStates {
 public:
  explicit NodeStates(int limit = ZIRNODES) : limit_(limit < 1 ? 1 : limit > 65535 ? 65535 : limit) {}

  // One decoded event; returns what it changed for its node (or the node count).
  uint32_t apply(const Event& event);
  // A turn-on or turn-off that has taken effect at `time` (the simulator raises a past time
  // to its own; callers pass the time they know). Turning on a node that is not known to be
  // on starts it; turning on one that is on does nothing, as in the simulator.
  uint32_t switched(uint16_t node, bool on, int64_t time);

  // A node past the limit reads as node 0's state; every bound is the limit taken at
  // construction, whatever limit the library itself was built for.
  const NodeState& operator[](uint16_t node) const {
    if (node >= limit_) node = 0;
    return size_t{node} < nodes_.size() ? nodes_[node] : blank_;
  }
  int limit() const { return limit_; }
  // From the start-up event; without one, one more than the highest node that said anything.
  int nodeCount() const { return announced_ > 0 ? announced_ : highest_ + 1; }
  int64_t latestTime() const { return latest_; }
  const Figures& figures() const { return figures_; }

 private:
  uint32_t start(NodeState& n, int64_t time);
  uint32_t quiet(NodeState& n);
  void seen(uint16_t node);
  NodeState& at(uint16_t node);  // below the limit; grows the table to it

  int limit_;
  std::vector<NodeState> nodes_;  // up to the highest node seen
  NodeState blank_{};             // what every node not seen yet reads as
  int announced_ = 0;
  int highest_ = -1;
  int64_t latest_ = 0;
  bool radioRecords_ = false;  // a beginning record granted radio states
  Figures figures_;
};

}  // namespace plexa
