// The one reading of node messages: event type names, message meanings, node states.
#include "client/plexa/node_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace plexa {

namespace {

// By type number; commands and numbers that are no event have none.
constexpr const char* TYPE_NAMES[] = {"debug",  "radio", "uart",      "adc",         "init",      nullptr,
                                      nullptr,  nullptr, nullptr,     nullptr,       nullptr,     nullptr,
                                      "records", "frame", "reception", "radio_state", "attribute", "figure"};

// A text must equal an entry whole, not just start with it, so the final full stop counts.
constexpr struct {
  std::string_view text;
  Led which;
  bool lit;
} LED_TEXTS[] = {
    {"LEDS: Green on.", LED_GREEN, true}, {"LEDS: Green off.", LED_GREEN, false},
    {"LEDS: Red on.", LED_RED, true},     {"LEDS: Red off.", LED_RED, false},
    {"LEDS: Yellow on.", LED_YELLOW, true}, {"LEDS: Yellow off.", LED_YELLOW, false},
};
constexpr std::string_view COUNTER_PREFIX = "timer fired, counter: ";
constexpr std::string_view START_TEXT = "LEDS: initialized.";
constexpr std::string_view BOOT_PREFIX = "BOOT: Mote booting at time ";
constexpr std::string_view SENDING_PREFIX = "RADIO: frame of ";
constexpr std::string_view SENDING_MIDDLE = " bits goes on the air";
constexpr std::string_view SENT_TEXT = "RADIO: frame sent.";
// The frame layer's lines, on the sender and on each node that a frame reaches.
constexpr std::string_view FRAMING_PREFIX = "PACKET: sending a frame of ";
constexpr std::string_view FRAMING_MIDDLE = " bytes to ";
constexpr std::string_view RECEIVED_PREFIX = "PACKET: received a frame of ";
constexpr std::string_view RECEIVED_MIDDLE = " bytes for ";
constexpr std::string_view CRC_PREFIX = "CRC: frame dropped: ";
constexpr std::string_view CUT_PREFIXES[] = {"PACKET: frame dropped: length ", "PACKET: frame lost after "};

// "N<middle>A." with N and A decimal, A a node address.
bool readBytesAndAddress(std::string_view rest, std::string_view middle, MessageMeaning& m) {
  if (rest.empty() || rest[0] < '0' || rest[0] > '9') return false;  // no sign
  int32_t bytes = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), bytes);
  if (ec != std::errc() || end == rest.data()) return false;
  // Both numbers are read from one view that is cut as it goes: "12 bytes to 5." loses "12", then
  // the middle, and leaves "5." for the address.
  rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  if (rest.substr(0, middle.size()) != middle) return false;
  rest.remove_prefix(middle.size());
  unsigned address = 0;
  auto [stop, err] = std::from_chars(rest.data(), rest.data() + rest.size(), address);
  // The full stop must be the very last character. Address 65535 passes, while 65536 is refused
  // here because the cast below would wrap it to 0.
  if (err != std::errc() || stop == rest.data() || address > 65535 || std::string_view(stop, rest.data() + rest.size() - stop) != ".") {
    return false;
  }
  // The result is written only once the whole tail has been accepted, so a failed read leaves m as
  // it was.
  m.value = bytes;
  m.address = static_cast<uint16_t>(address);
  return true;
}

}  // namespace

// Gaps in the table and numbers past its end give the same answer: 5 and 18 are both "unknown".
// The size test has to come first, since it guards the indexing.
const char* eventTypeName(uint16_t type) {
  return type < std::size(TYPE_NAMES) && TYPE_NAMES[type] != nullptr ? TYPE_NAMES[type] : "unknown";
}

// The inverse of eventTypeName for real names only: "unknown" gives -1. The null test must precede
// the comparison, because a string_view cannot be built from a null pointer.
int eventTypeNumber(std::string_view name) {
  for (size_t i = 0; i < std::size(TYPE_NAMES); i++) {
    if (TYPE_NAMES[i] != nullptr && name == TYPE_NAMES[i]) return static_cast<int>(i);
  }
  return -1;
}

// Each text is tried against one form after another. Once a prefix matches, its branch returns,
// even when the rest is malformed; the kind then stays as constructed and no later form is tried.
MessageMeaning readMessage(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  MessageMeaning m;
  if (text.substr(0, COUNTER_PREFIX.size()) == COUNTER_PREFIX) {
    std::string_view digits = text.substr(COUNTER_PREFIX.size());
    int32_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The number must fill the rest of the text: "7" and "-3" are taken, while "7x", an empty rest
    // or a value beyond 32 bits is not.
    if (ec == std::errc() && !digits.empty() && end == digits.data() + digits.size()) {
      m.kind = MessageMeaning::counter;
      m.value = v;
    }
    return m;
  }
  if (text == START_TEXT) {
    m.kind = MessageMeaning::start;
    return m;
  }
  if (text.substr(0, BOOT_PREFIX.size()) == BOOT_PREFIX) {
    m.kind = MessageMeaning::booting;
    return m;
  }
  if (text.substr(0, SENDING_PREFIX.size()) == SENDING_PREFIX) {
    std::string_view rest = text.substr(SENDING_PREFIX.size());
    size_t digits = rest.find_first_not_of("0123456789");
    // The index of the first non-digit is also the number's length, 2 for "96 bits goes on the
    // air". Zero means no number and npos means nothing after it. Whatever follows the middle part
    // is ignored, and the bit count itself is not kept.
    if (digits != 0 && digits != std::string_view::npos && rest.substr(digits, SENDING_MIDDLE.size()) == SENDING_MIDDLE) {
      m.kind = MessageMeaning::sending;
    }
    return m;
  }
  if (text == SENT_TEXT) {
    m.kind = MessageMeaning::sent;
    return m;
  }
  if (text.substr(0, FRAMING_PREFIX.size()) == FRAMING_PREFIX) {
    if (readBytesAndAddress(text.substr(FRAMING_PREFIX.size()), FRAMING_MIDDLE, m)) m.kind = MessageMeaning::framing;
    return m;
  }
  if (text.substr(0, RECEIVED_PREFIX.size()) == RECEIVED_PREFIX) {
    if (readBytesAndAddress(text.substr(RECEIVED_PREFIX.size()), RECEIVED_MIDDLE, m)) m.kind = MessageMeaning::received;
    return m;
  }
  if (text.substr(0, CRC_PREFIX.size()) == CRC_PREFIX) {
    m.kind = MessageMeaning::crcDropped;
    return m;
  }
  for (std::string_view prefix : CUT_PREFIXES) {
    if (text.substr(0, prefix.size()) == prefix) {
      m.kind = MessageMeaning::cut;
      return m;
    }
  }
  for (const auto& l : LED_TEXTS) {
    if (text == l.text) {
      m.kind = MessageMeaning::led;
      m.which = l.which;
      m.lit = l.lit;
      break;
    }
  }
  return m;
}

// Names are compared exactly, and null means the node has no such attribute. The pointer leads
// into the node's own list, which a later apply can overwrite or extend, so don't keep it across
// events.
const AttributeValue* NodeState::attribute(std::string_view name) const {
  for (const AttributeValue& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

void NodeStates::seen(uint16_t node) {
  if (node > highest_) highest_ = node;
}

// Makes the node on first use, along with all lower numbers: node 5 in an empty list gives six
// entries. Callers check limit() first, which bounds the growth. A later call may resize the list,
// so the reference is for immediate use.
NodeState& NodeStates::at(uint16_t node) {
  if (size_t{node} >= nodes_.size()) nodes_.resize(size_t{node} + 1);
  return nodes_[node];
}

// A frame on the air ends with its node's start or turn-off: the channel drops it.
uint32_t NodeStates::quiet(NodeState& n) {
  // An unset value counts as not transmitting and stays unset, so nothing is reported for it.
  if (n.transmitting.value_or(false) == false) return 0;
  n.transmitting = false;
  return CHANGED_TRANSMITTING;
}

uint32_t NodeStates::start(NodeState& n, int64_t time) {
  // The flags compare old values with the reset ones, so they must be gathered before the
  // assignments below. The start itself is reported even when nothing else differs.
  uint32_t changed = CHANGED_STARTED | quiet(n);
  if (n.leds != 0 || n.ledsKnown != ALL_LEDS) changed |= CHANGED_LEDS;
  if (n.counter != 0) changed |= CHANGED_COUNTER;
  if (n.power != Power::on) changed |= CHANGED_POWER;
  n.leds = 0;
  n.ledsKnown = ALL_LEDS;
  n.counter = 0;
  n.power = Power::on;
  n.started = time;
  return changed;
}

uint32_t NodeStates::apply(const Event& event) {
  // Kept as a maximum over all events, including those dropped further down; switched() relies on
  // it.
  if (event.header.time > latest_) latest_ = event.header.time;
  if (const auto* init = std::get_if<PlexaInitEvent>(&event.payload)) {
    // Clamped to 0..limit(), so -3 becomes 0. Elsewhere an announced count of 0 is treated as no
    // announcement.
    int count = init->numMotes < 0 ? 0 : init->numMotes > limit() ? limit() : init->numMotes;
    if (count == announced_) return 0;
    announced_ = count;
    return CHANGED_NODE_COUNT;
  }
  // Figures are taken before the node lookup, so they neither create a node nor raise the highest
  // one seen.
  if (figures_.apply(event)) return CHANGED_FIGURES;
  if (const auto* begin = std::get_if<RecordsBeginEvent>(&event.payload)) {
    // From here on radio-state records tell the radio, and its debug text nothing.
    if ((begin->kinds & RECORD_RADIO_STATES) != 0) radioRecords_ = true;
    return 0;
  }
  const uint16_t node = event.header.moteID;
  if (node >= limit()) return 0;
  NodeState& n = at(node);
  const int64_t time = event.header.time;
  uint32_t changed = 0;
  if (highest_ < node) {
    seen(node);
    // The highest node seen matters to the count only while none has been announced.
    if (announced_ == 0) changed |= CHANGED_NODE_COUNT;
  }

  if (const auto* debug = std::get_if<DebugText>(&event.payload)) {
    MessageMeaning m = readMessage(debug->text);
    // Tested before the power check below, so this is the one debug message that brings a
    // switched-off node back on.
    if (m.kind == MessageMeaning::start) return changed | start(n, time);
    // Start-up and link messages carry whichever node was current: they say nothing.
    if (m.kind == MessageMeaning::none || n.power == Power::off) return changed;
    // A recognised message shows that the node is running, which settles a power state that was
    // neither on nor off.
    if (n.power != Power::on) {
      n.power = Power::on;
      changed |= CHANGED_POWER;
    }
    if (m.kind == MessageMeaning::led) {
      uint8_t bit = static_cast<uint8_t>(1u << m.which);
      uint8_t leds = m.lit ? (n.leds | bit) : (n.leds & ~bit);
      // Learning a LED's state counts as a change too: "LEDS: Red off." on a node whose red LED
      // was unknown leaves the bits alone but is still reported.
      if (leds != n.leds || (n.ledsKnown & bit) == 0) changed |= CHANGED_LEDS;
      n.leds = leds;
      n.ledsKnown |= bit;
    } else if (m.kind == MessageMeaning::counter) {
      if (n.counter != m.value) changed |= CHANGED_COUNTER;
      n.counter = m.value;
    } else if ((m.kind == MessageMeaning::sending || m.kind == MessageMeaning::sent) && !radioRecords_) {
      bool on = m.kind == MessageMeaning::sending;
      // An unset value differs from both true and false, so the first message of either kind is
      // reported.
      if (n.transmitting != on) changed |= CHANGED_TRANSMITTING;
      n.transmitting = on;
    }
    return changed;
  }

  // The simulator's own records: true of the node whatever its power says.
  if (const auto* state = std::get_if<RadioStateEvent>(&event.payload)) {
    if (n.radio != state->state) changed |= CHANGED_RADIO_STATE;
    n.radio = state->state;
    // Transmitting follows directly from the recorded state, so any other state ends a
    // transmission.
    const bool on = state->state == RADIO_TRANSMIT;
    if (n.transmitting != on) changed |= CHANGED_TRANSMITTING;
    n.transmitting = on;
    return changed;
  }
  if (const auto* attr = std::get_if<NodeAttribute>(&event.payload)) {
    AttributeValue v{attr->name, attr->kind, attr->number, attr->text, attr->node, time};
    for (AttributeValue& a : n.attributes) {
      if (a.name != attr->name) continue;
      // A known name is overwritten in place, keeping one entry per name and the order of first
      // arrival. The change is reported even when the value is the same.
      a = std::move(v);
      return changed | CHANGED_ATTRIBUTES;
    }
    n.attributes.push_back(std::move(v));
    return changed | CHANGED_ATTRIBUTES;
  }
  if (!std::holds_alternative<RadioMsgSentEvent>(event.payload) && !std::holds_alternative<UARTMsgSentEvent>(event.payload) &&
      !std::holds_alternative<ADCDataReadyEvent>(event.payload)) {
    return changed;  // frames, receptions and figures: the radio traffic's and the figures' readers
  }
  if (n.power == Power::off) return changed;
  if (n.power != Power::on) {
    n.power = Power::on;
    changed |= CHANGED_POWER;
  }
  if (const auto* radio = std::get_if<RadioMsgSentEvent>(&event.payload)) {
    n.radioSent++;
    n.lastRadio = radio->message;
    // A sent message also ends a transmission still marked as running.
    return changed | CHANGED_RADIO | quiet(n);
  }
  if (const auto* uart = std::get_if<UARTMsgSentEvent>(&event.payload)) {
    n.uartSent++;
    n.lastUart = uart->message;
    return changed | CHANGED_UART;
  }
  if (const auto* adc = std::get_if<ADCDataReadyEvent>(&event.payload)) {
    n.lastAdc = *adc;
    return changed | CHANGED_ADC;
  }
  return changed;
}

uint32_t NodeStates::switched(uint16_t node, bool on, int64_t time) {
  if (node >= limit()) return 0;
  // The simulator ignores nodes past the count it was started with.
  if (announced_ > 0 && node >= announced_) return 0;
  // A switch is never dated before an event already applied: time 50 after an event at 80 becomes
  // 80.
  if (time < latest_) time = latest_;
  NodeState& n = at(node);
  uint32_t changed = 0;
  if (highest_ < node) {
    seen(node);
    if (announced_ == 0) changed |= CHANGED_NODE_COUNT;
  }
  // A node already on keeps its LEDs, counter and start time; one that is off or unknown goes
  // through the full reset.
  if (on) return n.power == Power::on ? changed : changed | start(n, time);
  if (n.power == Power::off) return changed;
  // Compared before the LEDs are cleared below. A node that is off has LEDs known to be dark,
  // while its counter and last messages are kept.
  if (n.leds != 0 || n.ledsKnown != ALL_LEDS) changed |= CHANGED_LEDS;
  n.power = Power::off;
  n.leds = 0;
  n.ledsKnown = ALL_LEDS;
  return changed | CHANGED_POWER | quiet(n);
}

// Returns whether the event was a figure, which tells NodeStates::apply to stop there. A figure is
// identified by module and name together, and its kind and time follow the latest event.
bool Figures::apply(const Event& event) {
  const auto* f = std::get_if<FigureValues>(&event.payload);
  if (f == nullptr) return false;
  FigureState* state = nullptr;
  for (FigureState& s : figures_) {
    if (s.module == f->module && s.name == f->name) state = &s;
  }
  if (state == nullptr) state = &figures_.emplace_back(FigureState{f->module, f->name, f->kind, 0, {}});
  state->kind = f->kind;
  state->time = event.header.time;
  const size_t first = f->kind == FIGURE_NETWORK ? 0 : event.header.moteID;
  // Per-node values are placed from the event's node on: two values from node 3 fill slots 3 and 4
  // and need a size of 5. Slots not yet reported hold NAN. The list never shrinks, so a shorter
  // update leaves later slots as they were.
  if (state->values.size() < first + f->values.size()) state->values.resize(first + f->values.size(), NAN);
  std::copy(f->values.begin(), f->values.end(), state->values.begin() + static_cast<long>(first));
  return true;
}

// Null until a figure with this module and name has been applied.
const FigureState* Figures::find(std::string_view module, std::string_view name) const {
  for (const FigureState& s : figures_) {
    if (s.module == module && s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace plexa
