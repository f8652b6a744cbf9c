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

// The records of every declared figure that has values in this run, now, as whole messages
// (header and payload) back to back, in place of what `out` held. Called by the front-end
// link when figure records are due.
void records_figure_messages(std::vector<uint8_t>& out);

// Attribute records cut to fit, per node, since the run began; for the tests.
uint32_t records_attribute_cuts(int node);
void records_reset();  // no cut counted; for the tests
