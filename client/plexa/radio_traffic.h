// Which nodes received each radio packet and which of the sender's neighbours did not, from
// the radio-sent events and the radio stack's own frame messages ("packet" and "crc" modes).
// Not locked: one thread feeds it, in the order the events arrive.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "node_state.h"  // beside this header, in the source tree and where it is installed

namespace plexa {

// The channel's bit time: 40 kbit/s at 4,000,000 ticks a second.
inline constexpr int64_t RADIO_TICKS_PER_BIT = 100;
// Preamble and start symbol, then each byte Manchester-coded in 16 bits; a frame carries the
// 5 header bytes, the data and a 2-byte checksum.
inline constexpr int FRAME_LEAD_BITS = 20;
inline constexpr int FRAME_EXTRA_BYTES = 7;

// How long the frame of a packet of `length` data bytes (at most DATA_LENGTH count) is on the
// air: from the slot of its first bit, one slot after it was handed down, to its radio-sent event.
inline constexpr int64_t frameTicks(int length) {
  return (FRAME_LEAD_BITS + 16 * (FRAME_EXTRA_BYTES + (length < DATA_LENGTH ? length : DATA_LENGTH)) + 2) *
         RADIO_TICKS_PER_BIT;
}

// Why a neighbour did not receive a packet.
enum class Miss : uint8_t {
  nothing,  // no frame of it was read there: a collision, the node was sending, or it was off
  crc,      // the frame arrived whole with a wrong checksum
  cut,      // the frame ended early: a length out of range, or the signal went
};

// A network's directed links: (from, to) to the link's bit-error probability.
using Links = std::map<std::pair<uint16_t, uint16_t>, double>;

struct Packet {
  int64_t time = 0;  // the radio-sent event's: the frame has just left the air
  uint16_t from = 0;
  ZIR_Msg message{};
  bool known = false;  // the sender's frame message was seen, so receptions are reported
  std::vector<uint16_t> received;
  std::vector<std::pair<uint16_t, Miss>> missed;  // neighbours only, in ascending order
};

// The rule, from the stack: a frame's last bit is heard one bit time before its sender's
// sent event, so a node that printed "PACKET: received a frame" of the packet's length then
// received it; with links known, only a neighbour (a link from the sender with a bit-error
// probability below 1.0: the links the channel wakes) can have, as frames of one length may
// end in the same slot far apart. A neighbour that did not receive it missed it; a checksum failure or an early end
// at that node while the frame was on the air says why. Without the frame messages ("packet"
// off, seen by the sender's own "PACKET: sending" line missing) nothing is known.
class RadioTraffic {
 public:
  // The links of the connectivity file, in place of any before.
  void setLinks(const Links& links) { links_ = links; }
  // A change of one link (a set-link command).
  void setLink(uint16_t from, uint16_t to, double prob);
  // Nodes that `node` reaches, ascending.
  std::vector<uint16_t> neighbours(uint16_t node) const;
  const Links& links() const { return links_; }

  // One event; a radio-sent event gives its packet.
  std::optional<Packet> apply(const Event& event);
  // A new run: what was heard is forgotten, the links stay.
  void reset();

 private:
  struct Heard {
    int64_t time;
    uint16_t node;
    MessageMeaning::Kind kind;
    int32_t bytes;
  };
  Links links_;
  std::deque<Heard> heard_;                                // the last frame time's worth, in time order
  std::map<uint16_t, int64_t> framing_;                    // each sender's latest "PACKET: sending" line
};

}  // namespace plexa
