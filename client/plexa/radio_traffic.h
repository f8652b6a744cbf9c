// Which nodes received each radio packet and which of the nodes it reached did not, and why:
// from the frame and reception records of a front end that asked for them, or else from the
// radio-sent events and the radio stack's own frame messages ("packet" and "crc" modes).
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
  nothing,  // no frame of it was read there: a collision, the node was sending (or, from text, it was off)
  crc,      // the frame arrived whole with a wrong checksum
  cut,      // the frame ended early: a length out of range, or the signal went
  off,      // the node, or its radio, was off (known from records only)
};

// A network's directed links: (from, to) to the link's bit-error probability.
using Links = std::map<std::pair<uint16_t, uint16_t>, double>;

struct Packet {
  int64_t time = 0;  // the frame has just left the air (the radio-sent event's time, without records)
  uint16_t from = 0;
  ZIR_Msg message{};
  bool known = false;  // receptions are reported: records, or the sender's frame message was seen
  uint32_t frame = 0;  // the frame's number, from records; 0 without
  int64_t air = 0;     // ticks its frame was on the air, from records (its preamble too); 0 without
  std::vector<uint16_t> received;
  std::vector<std::pair<uint16_t, Miss>> missed;  // nodes it reached (neighbours, from text), ascending
};

// With records (from a beginning record that grants frames and receptions, or else from the
// first frame record, on), a packet is a frame record and the reception record of each node it
// reached; it is given at the last of those, and neither the radio-sent events nor the radio's
// text give any. Without them (a front end that did not ask, a recording made without them),
// the rule, from the stack: a frame's last bit is heard one bit time before its sender's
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

  // One event; a packet whose receptions are all known (a radio-sent event, without records).
  std::optional<Packet> apply(const Event& event);
  // A new run: what was heard is forgotten, the links stay.
  void reset();
  bool records() const { return records_; }

 private:
  std::optional<Packet> applyRecord(const Event& event);
  struct Pending {
    Packet packet;
    int64_t end;       // when its last bit leaves the air
    uint16_t reached;  // receptions it waits for
    uint16_t told = 0;
  };
  bool records_ = false;                  // a frame record came: frames and receptions are told
  std::map<uint32_t, Pending> pending_;   // frames on the air or with receptions still to come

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
