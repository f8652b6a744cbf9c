// What a run's events say about each node: its LEDs, its counter, whether it is on, when it
// last started, and the packets and readings it reported. The one reading every front end uses.
// Not locked: one thread feeds it; a front end that shares it between threads holds its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "client.h"  // beside this header, in the source tree and where it is installed

namespace plexa {

// The one name of each event type (0 to 4), as recordings, pages and messages write it;
// "unknown" for any other number.
const char* eventTypeName(uint16_t type);
// The inverse; -1 for a name that is none of them.
int eventTypeNumber(std::string_view name);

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

  // 1 lit, 0 dark, -1 not known.
  int led(Led which) const { return (ledsKnown >> which & 1) == 0 ? -1 : leds >> which & 1; }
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
//   sent." (or the radio-sent event after it); a start or a turn-off ends a frame too.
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
};

}  // namespace plexa
