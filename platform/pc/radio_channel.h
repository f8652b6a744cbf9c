// The radio channel of every node: a clock of bit slots that runs only while a frame is on
// the air. Each slot first puts the next bit of every sending node on the radio model
// (next_bit_held, under one hold of the model's lock for all senders), then samples with hears every node a frame may be
// reaching, so overlapping frames mix exactly as the model says. Main thread only.
//
// Costs: nothing while no node sends (no event, no draw of rand()). A frame costs one slot
// event per bit for the whole network (overlapping frames share them), plus, per slot, the
// model's transmit for each sender and one hears for each node its frames reach whose radio
// is on. Which nodes a frame reaches is read once, from neighbors, when the frame starts; a
// radio that is off is not among those sampled and wakes no event.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/pc/events.h"
#include "platform/pc/quil_state.h"

// 40 kbit/s, the rate start-up announces for the radio model: one bit slot is 100 ticks.
inline constexpr int64_t ZIRH_RADIO_TICKS_PER_BIT = 100;

// The parts of a frame on the air, in order: a preamble sent ahead of it (the lead, from a
// shared run of 1010...), then the frame's own bits up to the end of its start symbol (the
// head), then the rest (the body). A part ends in the slot handler's rare branch, so sending
// costs no more per bit for having parts.
inline constexpr uint8_t RADIO_PART_LEAD = 0;
inline constexpr uint8_t RADIO_PART_HEAD = 1;
inline constexpr uint8_t RADIO_PART_BODY = 2;

// The channel's view of one node. Not component state: starting a node leaves it alone.
// What a bit slot reads comes first, in one cache line.
struct alignas(64) radio_channel_node_t {
  const uint8_t* bits;      // the part of the frame being sent, one bit (0 or 1) per byte; null: not sending
  int32_t count;            // bits in the part
  int32_t next;             // its next bit to put on the air
  int64_t since;            // when the frame was handed over, to notice a node restarted under it
  int32_t reached;          // frames on the air that reach this node
  uint32_t timer;           // number of the node's latest timer; an older one that comes due is dropped
  bool listening;           // in radio_listeners
  bool powered;             // its MAC has the radio on
  bool deaf;                // not sampled: its radio is off, or it sends
  bool transmitting;        // a bit of its frame is on the air
  bool receiving;           // its line code is inside a frame
  uint8_t part;             // RADIO_PART_ of `bits`
  const uint8_t* frame;     // the frame's own bits
  int32_t frame_count;
  int32_t sync;             // the frame's bits up to the end of its start symbol
  int32_t lead;             // preamble bits still to send after the current part
  int32_t done;             // bits of the frame's earlier parts
  std::vector<int> woke;    // the nodes this node's frame reaches, for its end
};

extern std::array<radio_channel_node_t, ZIRNODES> radio_channel_nodes;
extern std::vector<int> radio_senders;    // in the order their frames started
extern std::vector<int> radio_listeners;  // nodes some frame reaches, in the order they were woken
extern event_t* radio_slot_event;         // queued while the channel runs, else null
extern uint64_t radio_slot_count;         // slot events handled, for the benchmarks

// For the current node. Its frame goes on the air from the next slot boundary: `lead` bits of
// preamble (an even number, 0 for none), then `count` bits, the first `sync` of them up to the
// end of its start symbol (a radio that is off when they have passed has lost the frame).
// `bits` must stay valid until the node hears SIG_RADIO_SENT_interrupt (or stops). A node that
// is already sending replaces its frame.
void ZIRH_radio_send(const uint8_t* bits, int count, int sync, int32_t lead);
// Whether a frame on the air reaches the current node, or it sends one itself.
bool ZIRH_radio_busy();
// The current node's radio on or off. Off, it is not sampled and wakes no event: a frame that
// reaches it is lost to it, and counted. On, it hears the frames already on the air from the
// next slot.
void ZIRH_radio_power(bool on);
// From the line code of the current node: whether it is inside a frame (radio state RECEIVE).
void ZIRH_radio_receiving(bool inside);
// SIG_RADIO_TIMER_interrupt for the current node in the middle of the slot `slots` slots
// after the next boundary, so it never meets a slot; a new start replaces a pending one.
void ZIRH_radio_timer_start(int slots);
void ZIRH_radio_timer_stop();

// Signalled to node code, as the node concerned, each followed by a drain of its tasks;
// defined by the radio stack's wiring.
void SIG_RADIO_BIT_interrupt(char bit);  // a sample of the channel while a frame reaches the node
void SIG_RADIO_QUIET_interrupt();        // no frame reaches the node any more
void SIG_RADIO_SENT_interrupt();         // the node's frame is all on the air
void SIG_RADIO_TIMER_interrupt();

// The channel's figures: per sender bits_sent (bits it put on the air) and tx_time; per node
// frames_radio_off (frames that reached it while its radio was off, so that it lost them) and,
// from each node's radio states, radio_time_off, _listen, _rx and _tx (seconds) and
// radio_duty_cycle (the share of the run its radio was on).
void radio_channel_declare_figures();

// Back to no frame, no listener and no slot event; for the tests, whose queue is emptied
// with the slot event in it.
void radio_channel_reset();
void event_radio_slot_handle(event_t* event, ZIR_state_t* state);
void event_radio_timer_handle(event_t* event, ZIR_state_t* state);
