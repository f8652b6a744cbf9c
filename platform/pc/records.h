// Typed records for the front ends that ask for them (client/plexa/wire.h has their layout):
// what the radio and the applications do, sent beside the debug messages on the event
// connections that a RecordsCommand named. The front-end link files the requests
// (external_comm.cc); this module builds the records. Main thread only.
//
// Costs: each emission is one relaxed load and a branch while no front end asked for its
// kind; only then is a record built and sent, and waited for like any event.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "client/plexa/wire.h"

// Whether the application offers records at all: set at start-up, before any thread starts.
// A program that does not takes a request for them as a command of a type it does not know.
extern bool recordsOffered;
// The RECORD_ kinds that some event client asked for; written under eventClientsLock.
extern std::atomic<uint16_t> recordsWanted;

inline bool records_wanted(uint16_t kinds) { return (recordsWanted.load(std::memory_order_relaxed) & kinds) != 0; }

// A node's radio entered RADIO_ `state` now. These are cold: their callers' hot paths keep
// their code as if the calls were not there.
[[gnu::cold]] void records_send_radio_state(int node, uint8_t state);
// Node `sender` handed frame number `frame` to the radio now: `bits` on the air, reaching
// `reached` nodes, carrying `packet`.
[[gnu::cold]] void records_send_frame(int sender, uint32_t frame, int32_t bits, int reached, const ZIR_Msg* packet);
// What became of frame `frame` of `sender` at `node`: RECEPTION_ `outcome`, known now.
[[gnu::cold]] void records_send_reception(int node, uint32_t frame, int sender, uint8_t outcome);

inline void records_radio_state(int node, uint8_t state) {
  if (records_wanted(RECORD_RADIO_STATES)) [[unlikely]] records_send_radio_state(node, state);
}
inline void records_frame(int sender, uint32_t frame, int32_t bits, int reached, const ZIR_Msg* packet) {
  if (records_wanted(RECORD_FRAMES)) [[unlikely]] records_send_frame(sender, frame, bits, reached, packet);
}
inline void records_reception(int node, uint32_t frame, int sender, uint8_t outcome) {
  if (records_wanted(RECORD_RECEPTIONS)) [[unlikely]] records_send_reception(node, frame, sender, outcome);
}

// What became of each frame at each node it reaches, one reception record apiece. The channel
// tells when a frame goes on the air (and whom it reaches), when its start symbol has passed
// (a radio that is off then has lost it) and when it leaves the air (a node that read nothing
// of it, or was off, is told so then). Between those, the line code says when a node finds a
// start symbol, taken to be of the frame whose start symbol ends in that slot, and the frame
// layer gives that node's verdict on it; a node that was inside a frame when its radio went
// off lost it to the radio.
[[gnu::cold]] void records_send_on_air(int sender, uint32_t frame, int32_t bits, int32_t head, const std::vector<int>& reached);
[[gnu::cold]] void records_send_head_passed(int sender);
[[gnu::cold]] void records_send_off_air(int sender);
[[gnu::cold]] void records_send_taking(int node, bool inside);
[[gnu::cold]] void records_send_outcome(uint8_t outcome);
// The packet of the frame the current node hands to the radio next; main thread only.
extern const ZIR_Msg* records_packet_next;

// Node `sender` put frame number `frame` on the air now: `bits` in all, the first `head` of
// them up to the end of its start symbol, reaching the nodes `reached`.
inline void records_on_air(int sender, uint32_t frame, int32_t bits, int32_t head, const std::vector<int>& reached) {
  if (records_wanted(RECORD_FRAMES | RECORD_RECEPTIONS)) [[unlikely]] records_send_on_air(sender, frame, bits, head, reached);
}
inline void records_head_passed(int sender) {
  if (records_wanted(RECORD_RECEPTIONS)) [[unlikely]] records_send_head_passed(sender);
}
inline void records_off_air(int sender) {
  if (records_wanted(RECORD_RECEPTIONS)) [[unlikely]] records_send_off_air(sender);
}
// The line code of `node` found a start symbol (true) or is looking for one again (false).
inline void records_taking(int node, bool inside) {
  if (records_wanted(RECORD_RECEPTIONS)) [[unlikely]] records_send_taking(node, inside);
}
// The frame layer of the current node decided on the frame it was taking in: RECEPTION_ `outcome`.
inline void records_outcome(uint8_t outcome) {
  if (records_wanted(RECORD_RECEPTIONS)) [[unlikely]] records_send_outcome(outcome);
}
inline void records_packet(const ZIR_Msg* packet) {
  if (records_wanted(RECORD_FRAMES)) [[unlikely]] records_packet_next = packet;
}

// The records of every declared figure that has values in this run, now, as whole messages
// (header and payload) back to back, in place of what `out` held. Called by the front-end
// link when figure records are due.
void records_figure_messages(std::vector<uint8_t>& out);

// Attribute records cut to fit, per node, since the run began; for the tests.
uint32_t records_attribute_cuts(int node);
void records_reset();  // no cut counted; for the tests
void records_radio_reset();  // no frame on the air, none being taken in; radio_channel_reset's
