// The typed records: each built in the layout of client/plexa/wire.h and handed to the
// front-end link, which sends it to the event clients that asked for its kind.
#include "platform/pc/records.h"

#include <array>
#include <cmath>
#include <cstring>

#include "platform/pc/attributes.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/quil_state.h"
#include "platform/pc/radio_state.h"
#include "platform/pc/results.h"

bool recordsOffered;
std::atomic<uint16_t> recordsWanted;

// records_send_radio_state puts the state byte in its record unconverted, so renumbering either
// set of constants has to stop the build here.
static_assert(RADIO_STATE_OFF == RADIO_OFF && RADIO_STATE_LISTEN == RADIO_LISTEN &&
                  RADIO_STATE_RECEIVE == RADIO_RECEIVE && RADIO_STATE_TRANSMIT == RADIO_TRANSMIT &&
                  RADIO_STATES == RADIO_STATES_ON_WIRE,
              "radio state records carry the radio's own state numbers");

namespace {

// Goes up by one per cut record, even when both name and text were cut. Attributes that nobody
// wants return before they are copied, so they are not counted.
std::array<uint32_t, ZIRNODES> attribute_cuts;  // per node, since the run began

// Copies at most `size` - 1 bytes of `text`, cut at a character boundary; true when cut.
bool copy_cut(char* to, size_t size, const char* text) {
  // strnlen stops at `size`, so n == size means there is no room left for a terminator. With size
  // 8, seven bytes fit whole and eight are cut.
  size_t n = strnlen(text, size);
  const bool cut = n == size;
  if (cut) {
    // text[n] is the first byte left out. If it continues a character, n backs up to that
    // character's lead byte, which is dropped too: with size 4, bytes 'a' 'b' C3 A9 'z' start at n
    // = 3 and end at n = 2, giving "ab".
    n = size - 1;
    // Not inside a character of UTF-8: its continuation bytes are 10xxxxxx.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) n--;
  }
  // No terminator is written: the destination must already be zeroed, as both callers do with
  // memset.
  std::memcpy(to, text, n);
  return cut;
}

// A negative n stands for the current node. A null text leaves the text field empty, but name must
// not be null.
void send_attribute(int n, const char* name, uint8_t kind, double number, const char* text, uint16_t node) {
  if (n < 0) n = zir_current_node();
  if (n >= ZIRNODES) return;  // a packet may name a node the run does not have
  AttributeEvent a;
  std::memset(&a, 0, sizeof a);  // padding and the unused fields go out as zeros
  uint8_t cut = copy_cut(a.name, sizeof a.name, name) ? ATTRIBUTE_NAME_CUT : 0;
  if (text != nullptr && copy_cut(a.text, sizeof a.text, text)) cut |= ATTRIBUTE_TEXT_CUT;
  a.kind = kind;
  a.cut = cut;
  a.node = node;
  a.number = number;
  // Counted before the total is copied in, so a cut record includes itself in `cuts`.
  if (cut != 0) attribute_cuts[n]++;
  a.cuts = attribute_cuts[n];
  sendPlexaRecord(RECORD_ATTRIBUTES, static_cast<uint16_t>(n), AM_ATTRIBUTEEVENT, zir_now(), &a, sizeof a);
}

// Lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 followed by six zeros.
void put_little64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A figure's one value at a node, as its record says: FIGURE_ of the figure's kind.
double figure_value(const results_figure_t& f, int n) {
  switch (f.kind) {
    case RESULTS_COUNT: return static_cast<double>(f.counts[n]);
    case RESULTS_TIME: return static_cast<double>(f.counts[n]) / TICKS_PER_SECOND;
    case RESULTS_SAMPLE: {
      const results_stat_t& s = f.stats[n];
      // The mean of the samples; NAN keeps a node without samples distinct from one whose mean is
      // 0.
      return s.count > 0 ? s.sum / static_cast<double>(s.count) : NAN;
    }
    case RESULTS_VECTOR: {
      const results_series_t& s = f.series[n];
      return s.size > 0 ? s.points[s.size - 1].value : NAN;
    }
    case RESULTS_VALUE: return f.values[n];
    case RESULTS_NETWORK: return f.values[0];
    case RESULTS_RATIO: break;  // keeps no values of its own: has_values() leaves it out
  }
  return NAN;
}

uint8_t figure_kind(results_kind_t kind) {
  switch (kind) {
    case RESULTS_COUNT: return FIGURE_COUNT;
    case RESULTS_TIME: return FIGURE_TIME;
    case RESULTS_SAMPLE: return FIGURE_SAMPLE;
    case RESULTS_VECTOR: return FIGURE_VECTOR;
    case RESULTS_VALUE: return FIGURE_VALUE;
    case RESULTS_NETWORK: return FIGURE_NETWORK;
    case RESULTS_RATIO: break;
  }
  return FIGURE_COUNT;
}

bool has_values(const results_figure_t& f) {
  return f.counts != nullptr || f.stats != nullptr || f.series != nullptr || f.values != nullptr;
}
}  // namespace

void records_send_radio_state(int node, uint8_t state) {
  const RadioStateEvent r{state};
  sendPlexaRecord(RECORD_RADIO_STATES, static_cast<uint16_t>(node), AM_RADIOSTATEEVENT, zir_now(), &r, sizeof r);
}

// `packet` is copied into the record by value and must not be null.
void records_send_frame(int sender, uint32_t frame, int32_t bits, int reached, const ZIR_Msg* packet) {
  FrameEvent f;
  std::memset(&f, 0, sizeof f);
  f.frame = frame;
  f.bits = static_cast<uint32_t>(bits);
  f.packet = *packet;
  f.reached = static_cast<uint16_t>(reached);
  sendPlexaRecord(RECORD_FRAMES, static_cast<uint16_t>(sender), AM_FRAMEEVENT, zir_now(), &f, sizeof f);
}

void records_send_reception(int node, uint32_t frame, int sender, uint8_t outcome) {
  ReceptionEvent r;
  std::memset(&r, 0, sizeof r);
  r.frame = frame;
  r.sender = static_cast<uint16_t>(sender);
  r.outcome = outcome;
  sendPlexaRecord(RECORD_RECEPTIONS, static_cast<uint16_t>(node), AM_RECEPTIONEVENT, zir_now(), &r, sizeof r);
}

void records_attribute_number(int of, const char* name, double number) {
  if (!records_wanted(RECORD_ATTRIBUTES)) [[likely]] return;
  send_attribute(of, name, ATTRIBUTE_NUMBER, number, nullptr, ATTRIBUTE_NO_NODE);
}

void records_attribute_text(int of, const char* name, const char* text) {
  if (!records_wanted(RECORD_ATTRIBUTES)) [[likely]] return;
  send_attribute(of, name, ATTRIBUTE_TEXT, 0, text != nullptr ? text : "", ATTRIBUTE_NO_NODE);
}

void records_attribute_node(int of, const char* name, int node) {
  if (!records_wanted(RECORD_ATTRIBUTES)) [[likely]] return;
  // ATTRIBUTE_NO_NODE itself marks "no node", so a number at or above it cannot be sent as a node;
  // testing before the cast keeps a larger one from wrapping to some other node.
  const bool none = node < 0 || node >= ATTRIBUTE_NO_NODE;
  send_attribute(of, name, ATTRIBUTE_NODE, 0, nullptr, none ? ATTRIBUTE_NO_NODE : static_cast<uint16_t>(node));
}

// Replaces the contents of `out` with messages laid end to end, at most FIGURE_VALUES_MAX values
// in each. If that limit were 64, 150 nodes would give messages of 64, 64 and 22 values, starting
// at nodes 0, 64 and 128.
void records_figure_messages(std::vector<uint8_t>& out) {
  out.clear();
  // Must come before the figures are read: values worked out on demand, such as the radio duty
  // cycle, are brought up to now here.
  results_fill_while_running();
  const int64_t now = zir_now();
  const results_figure_t* figures = results_figures();
  for (int k = 0; k < results_figure_count(); k++) {
    const results_figure_t& f = figures[k];
    if (!has_values(f)) continue;
    const bool network = f.kind == RESULTS_NETWORK;
    const int nodes = network ? 1 : zir_state.num_nodes;
    for (int first = 0; first < nodes; first += FIGURE_VALUES_MAX) {
      const int count = nodes - first < FIGURE_VALUES_MAX ? nodes - first : FIGURE_VALUES_MAX;
      const int payload = FIGURE_VALUES_OFFSET + 8 * count;
      // Kept as an offset because resize may move the buffer; `p` is taken only afterwards.
      const size_t at = out.size();
      out.resize(at + GUI_MSG_HEADER_LENGTH + payload, 0);
      uint8_t* p = out.data() + at;
      // The header's mote is the first node of the part, so value i belongs to node mote + i;
      // 0xffff marks a figure of the whole network.
      const uint16_t mote = network ? 0xffff : static_cast<uint16_t>(first);
      encodeGuiMsg(GuiMsg{AM_FIGUREEVENT, mote, now, static_cast<uint16_t>(payload)}, p);
      p += GUI_MSG_HEADER_LENGTH;
      FigureEvent head;
      std::memset(&head, 0, sizeof head);
      // A plain | rather than ||, so that the name is copied even when the module was cut.
      const bool cut = copy_cut(head.module, sizeof head.module, f.module) | copy_cut(head.name, sizeof head.name, f.name);
      head.kind = figure_kind(f.kind);
      head.cut = cut ? 1 : 0;
      head.count = static_cast<uint16_t>(count);
      std::memcpy(p, &head, sizeof head);
      for (int i = 0; i < count; i++) {
        const double v = figure_value(f, first + i);
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        put_little64(p + FIGURE_VALUES_OFFSET + 8 * i, bits);
      }
    }
  }
}

// `node` is not checked and must be within 0 to ZIRNODES - 1.
uint32_t records_attribute_cuts(int node) { return attribute_cuts[node]; }

// Clears only the cut counts; recordsOffered and recordsWanted keep their values.
void records_reset() { attribute_cuts = {}; }
