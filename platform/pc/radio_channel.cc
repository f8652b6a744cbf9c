// The radio channel: the bit-slot clock, the frames on the air and the nodes they reach,
// and each node's radio timer. Node code hears of it through the SIG_RADIO_ interrupts.
#include "platform/pc/radio_channel.h"

#include <algorithm>

#include "platform/pc/adjacency_list.h"
#include "platform/pc/event_queue.h"
#include "platform/pc/radio_state.h"
#include "platform/pc/records.h"
#include "platform/pc/results.h"
#include "platform/pc/rfm_model.h"
#include "system/sched.h"
#include "types/dbg.h"

std::array<radio_channel_node_t, ZIRNODES> radio_channel_nodes;
std::vector<int> radio_senders;
std::vector<int> radio_listeners;
event_t* radio_slot_event;
uint64_t radio_slot_count;

namespace {
std::vector<int> finished;  // senders whose frame ended in this slot
// What a slot's senders leave for after the walk, in their order: a radio state that changed,
// under DBG_RADIO the bit sent, and for records the frame's start symbol passing or its end.
// Each may reach a front end, which the walk must not wait on.
struct sender_note_t {
  int node;
  bool state;    // its radio state changed
  bool bit;      // it put a bit on the air
  bool head;     // its frame's start symbol is all on the air
  bool off_air;  // its frame no longer reaches anyone
};
std::vector<sender_note_t> notes;
results_count_t bits_sent;
results_count_t tx_time;
results_count_t frames_radio_off;
results_count_t state_time[RADIO_STATES];
results_value_t duty_cycle;
uint32_t frames_numbered;  // the frames handed to the radio in this run, for the records

// The run of preamble a lead is sent from, a part of at most this many bits at a time: 1010...,
// so that with an even lead the frame's own preamble goes on without a break.
std::array<uint8_t, 4096> preamble_run;

// Where the radio's state changes: on and off, sending, taking in a frame, the node on and off.
void update_state(int n) {
  const radio_channel_node_t& st = radio_channel_nodes[n];
  uint8_t state = RADIO_STATE_OFF;
  if (zir_state.moteOn[n]) {
    if (st.transmitting) {  // a frame on the air has its radio on, whatever its MAC said
      state = RADIO_STATE_TRANSMIT;
    } else if (st.powered) {
      state = st.receiving ? RADIO_STATE_RECEIVE : RADIO_STATE_LISTEN;
    }
  }
  radio_state_set(n, state);
}

bool asleep(int n) { return !radio_channel_nodes[n].powered && zir_state.moteOn[n]; }

// The first slot boundary after t: a frame or a timer started in a slot waits for the next.
int64_t next_boundary(int64_t t) { return (t / ZIRH_RADIO_TICKS_PER_BIT + 1) * ZIRH_RADIO_TICKS_PER_BIT; }

// Node code runs as its node, and its tasks run before another node is made current.
void run_tasks() {
  if (!ZIRH_task_pending()) return;  // most samples post nothing
  while (ZIRH_run_next_task()) {
  }
}

// The frame of node n no longer reaches anyone; its bit is off the air. Its radio state is
// the caller's to update. `held`: the caller holds radioConnectivityLock.
void drop_frame(int n, bool held) {
  radio_channel_node_t& st = radio_channel_nodes[n];
  if (!held) records_off_air(n);  // else the walk's note tells it once the lock is released
  if (st.transmitting) {
    if (held) {
      zir_state.rfm->stop_held(n);
    } else {
      zir_state.rfm->stop_transmit(n);
    }
  }
  const int64_t sent = st.done + st.next;
  results_count_for(bits_sent, n, sent);
  results_count_for(tx_time, n, sent * ZIRH_RADIO_TICKS_PER_BIT);
  for (int m : st.woke) radio_channel_nodes[m].reached--;
  st.woke.clear();
  st.bits = nullptr;
  st.transmitting = false;
  st.deaf = !st.powered;
}

// Once the frame's start symbol is all on the air, a radio that is off cannot take the frame in.
void count_sleepers(const radio_channel_node_t& st) {
  for (int m : st.woke) {
    if (!radio_channel_nodes[m].powered || !zir_state.moteOn[m]) results_count_for(frames_radio_off, m);
  }
}

// The first part of the frame that still has bits, the last bit of the one before it coming
// off the air first; false when the frame is all sent. Caller holds radioConnectivityLock.
bool next_part(int n, radio_channel_node_t& st) {
  for (;;) {
    st.done += st.count;
    st.next = 0;
    if (st.part == RADIO_PART_LEAD && st.lead > 0) {
      st.bits = preamble_run.data();
      st.count = std::min<int32_t>(st.lead, preamble_run.size());
      st.lead -= st.count;
    } else if (st.part == RADIO_PART_LEAD) {
      st.part = RADIO_PART_HEAD;
      st.bits = st.frame;
      st.count = st.sync;
    } else if (st.part == RADIO_PART_HEAD) {
      st.part = RADIO_PART_BODY;
      st.bits = st.frame + st.sync;
      st.count = st.frame_count - st.sync;
      count_sleepers(st);
      notes.push_back({n, false, false, true, false});
    } else {
      return false;
    }
    if (st.count == 0) continue;
    if (st.transmitting) zir_state.rfm->stop_held(n);
    return true;
  }
}

void start_slot_clock() {
  if (radio_slot_event != nullptr) return;
  // Forced: the channel runs for every node; the handler looks at each one.
  event_t* event = event_node_alloc(next_boundary(zir_now()), event_radio_slot_handle, 0);
  radio_slot_event = event;
  queue_insert_event(&zir_state.queue, event);
}
}  // namespace

// A node's share of time with its radio on, from time 0 to `now`.
static double radio_duty_cycle(int n, int64_t now) {
  if (now <= 0) return 0.0;
  int64_t on = 0;
  for (int s = 0; s < RADIO_STATES; s++) {
    if (s != RADIO_STATE_OFF) on += radio_state_ticks(n, static_cast<uint8_t>(s), now);
  }
  return static_cast<double>(on) / static_cast<double>(now);
}

// The duty cycle as of now for a front end's figure records; the state times are counts,
// which only the end adds, so that the file's totals are the run's.
static void radio_channel_duty_now() {
  const int64_t now = zir_now();
  for (int n = 0; n < zir_state.num_nodes; n++) results_set_for(duty_cycle, n, radio_duty_cycle(n, now));
}

// Each node's time in each radio state, and the share of it with the radio on, up to the end.
static void radio_channel_fill_figures() {
  const int64_t now = zir_now();
  for (int n = 0; n < zir_state.num_nodes; n++) {
    for (int s = 0; s < RADIO_STATES; s++) {
      results_count_for(state_time[s], n, radio_state_ticks(n, static_cast<uint8_t>(s), now));
    }
    results_set_for(duty_cycle, n, radio_duty_cycle(n, now));
  }
}

void radio_channel_declare_figures() {
  bits_sent = results_declare_count("Radio", "bits_sent");
  tx_time = results_declare_time("Radio", "tx_time");
  frames_radio_off = results_declare_count("Radio", "frames_radio_off");
  state_time[RADIO_STATE_OFF] = results_declare_time("Radio", "radio_time_off");
  state_time[RADIO_STATE_LISTEN] = results_declare_time("Radio", "radio_time_listen");
  state_time[RADIO_STATE_RECEIVE] = results_declare_time("Radio", "radio_time_rx");
  state_time[RADIO_STATE_TRANSMIT] = results_declare_time("Radio", "radio_time_tx");
  duty_cycle = results_declare_value("Radio", "radio_duty_cycle", nullptr);
  if (results_recording()) {
    results_at_end(radio_channel_fill_figures);
    results_while_running(radio_channel_duty_now);
  }
}

void ZIRH_radio_send(const uint8_t* bits, int count, int sync, int32_t lead) {
  const int n = zir_current_node();
  radio_channel_node_t& st = radio_channel_nodes[n];
  if (st.bits != nullptr) {
    drop_frame(n, false);  // still in radio_senders
    update_state(n);
  } else {
    radio_senders.push_back(n);
  }
  st.frame = bits;
  st.frame_count = count;
  st.sync = sync;
  st.done = 0;
  st.next = 0;
  if (lead > 0) {
    if (preamble_run[0] == 0) {
      for (size_t i = 0; i < preamble_run.size(); i++) preamble_run[i] = (i & 1) == 0;
    }
    st.part = RADIO_PART_LEAD;
    st.bits = preamble_run.data();
    st.count = std::min<int32_t>(lead, preamble_run.size());
    st.lead = lead - st.count;
  } else {
    st.part = RADIO_PART_HEAD;
    st.bits = bits;
    st.count = sync;
    st.lead = 0;
  }
  st.deaf = true;
  st.since = zir_now();
  // A link that inverts every bit (1.0 or more) is one the model counts as not connected:
  // the node behind it is not woken by this frame. The command thread may rewrite a link's
  // probability meanwhile, so the walk holds the model's lock (neighbors takes it itself).
  link_t* head = zir_state.rfm->neighbors(n);
  radio_lock(&radioConnectivityLock);
  for (link_t* l = head; l != nullptr; l = l->next_link) {
    const int m = l->mote;
    if (m == n || m >= zir_state.num_nodes || !(l->data < 1.0)) continue;
    st.woke.push_back(m);
    radio_channel_node_t& rs = radio_channel_nodes[m];
    // A node that is off keeps its place among the listeners, as it did before a radio could
    // sleep, so that one started again under a frame hears it from where it stood; a sleeping
    // radio is listed only once it wakes.
    if (rs.reached++ == 0 && !rs.listening && !asleep(m)) {
      rs.listening = true;
      radio_listeners.push_back(m);
    }
  }
  radio_unlock(&radioConnectivityLock);
  records_on_air(n, ++frames_numbered, lead + count, lead + sync, st.woke);
  if (lead > 0) {
    dbg(DBG_RADIO, "RADIO: frame of %d bits goes on the air after a preamble of %d bits, %d nodes in range.\n",
        count, static_cast<int>(lead), static_cast<int>(st.woke.size()));
  } else {
    dbg(DBG_RADIO, "RADIO: frame of %d bits goes on the air, %d nodes in range.\n", count,
        static_cast<int>(st.woke.size()));
  }
  start_slot_clock();
}

void ZIRH_radio_power(bool on) {
  const int n = zir_current_node();
  radio_channel_node_t& st = radio_channel_nodes[n];
  if (st.powered == on) return;
  st.powered = on;
  st.deaf = !on || st.bits != nullptr;
  if (on && st.reached > 0 && !st.listening) {
    st.listening = true;  // a frame is on the air, so the slot clock runs
    radio_listeners.push_back(n);
  }
  update_state(n);
}

void ZIRH_radio_receiving(bool inside) {
  const int n = zir_current_node();
  radio_channel_nodes[n].receiving = inside;
  records_taking(n, inside);
  update_state(n);
}

bool ZIRH_radio_busy() {
  const radio_channel_node_t& st = radio_channel_nodes[zir_current_node()];
  return st.reached > 0 || st.bits != nullptr;
}

void ZIRH_radio_timer_start(int slots) {
  const int n = zir_current_node();
  const uint32_t number = ++radio_channel_nodes[n].timer;
  // Handled, and released, even for a node switched off meanwhile.
  event_t* event = event_node_alloc(
      next_boundary(zir_now()) + int64_t{slots} * ZIRH_RADIO_TICKS_PER_BIT + ZIRH_RADIO_TICKS_PER_BIT / 2,
      event_radio_timer_handle, sizeof(uint32_t));
  *static_cast<uint32_t*>(event->data) = number;
  queue_insert_event(&zir_state.queue, event);
}

void ZIRH_radio_timer_stop() { ++radio_channel_nodes[zir_current_node()].timer; }

void event_radio_timer_handle(event_t* event, ZIR_state_t*) {
  const bool latest = *static_cast<uint32_t*>(event->data) == radio_channel_nodes[event->mote].timer &&
                      zir_state.moteOn[event->mote];
  event_cleanup(event);
  if (latest) SIG_RADIO_TIMER_interrupt();  // the run loop drains its tasks
}

void event_radio_slot_handle(event_t* event, ZIR_state_t*) {
  radio_slot_count++;
  rfm_model* rfm = zir_state.rfm;
  // Every sender's bit first, so that each sample below hears every frame of this slot. The
  // walk holds the model's lock once for all senders, so a link set from the command thread
  // lands between slots; what may reach a front end waits in `notes` until it is released.
  const size_t senders = radio_senders.size();
  const bool bit_lines = dbg_active(DBG_RADIO);
  size_t kept = 0;
  finished.clear();
  notes.clear();
  radio_lock(&radioConnectivityLock);
  for (size_t i = 0; i < senders; i++) {
    const int s = radio_senders[i];
    radio_channel_node_t& st = radio_channel_nodes[s];
    // A node switched off, or off and on again, since its frame started has lost it.
    const bool alive = zir_state.moteOn[s] && zir_state.node_state[s].time <= st.since;
    if (alive && (st.next < st.count || next_part(s, st))) [[likely]] {
      const char bit = static_cast<char>(st.bits[st.next]);
      bool first = false;
      if (st.next > 0) {
        rfm->next_bit_held(s, bit);
      } else {
        first = !st.transmitting;  // the frame's first bit
        st.transmitting = true;
        rfm->transmit_held(s, bit);
      }
      st.next++;
      if (first || bit_lines) [[unlikely]] notes.push_back({s, first, bit_lines, false, false});
      radio_senders[kept++] = s;
      continue;
    }
    drop_frame(s, true);
    notes.push_back({s, true, false, false, true});
    if (alive) finished.push_back(s);
  }
  radio_unlock(&radioConnectivityLock);
  radio_senders.resize(kept);
  for (const sender_note_t& note : notes) {
    if (note.head) records_head_passed(note.node);
    if (note.off_air) records_off_air(note.node);
    if (note.state) update_state(note.node);
    if (note.bit) {
      const radio_channel_node_t& st = radio_channel_nodes[note.node];
      zir_make_current(static_cast<uint16_t>(note.node));
      dbg(DBG_RADIO, "RADIO: sending bit %d.\n", st.bits[st.next - 1]);
    }
  }

  // Node code below may start frames (appended to both lists) but never ends one.
  char (*const hears)(int) = rfm->hears;
  const size_t listeners = radio_listeners.size();
  kept = 0;
  for (size_t i = 0; i < listeners; i++) {
    const int r = radio_listeners[i];
    radio_channel_node_t& st = radio_channel_nodes[r];
    if (st.reached == 0) {
      st.listening = false;
      if (zir_state.moteOn[r] && st.powered) {
        zir_make_current(static_cast<uint16_t>(r));
        SIG_RADIO_QUIET_interrupt();
        run_tasks();
      }
      continue;
    }
    if (st.deaf || !zir_state.moteOn[r]) [[unlikely]] {
      if (asleep(r)) {  // it leaves the list until it wakes
        st.listening = false;
        continue;
      }
      radio_listeners[kept++] = r;  // off, or sending: it cannot hear
      continue;
    }
    radio_listeners[kept++] = r;
    // The lossy model's hears inlined: one call less per sample.
    const char bit = hears == lossy_hears ? lossy_hears(r) : hears(r);
    zir_make_current(static_cast<uint16_t>(r));
    dbg(DBG_RADIO, "RADIO: heard bit %d.\n", bit);
    SIG_RADIO_BIT_interrupt(bit);
    run_tasks();
  }
  for (size_t i = listeners; i < radio_listeners.size(); i++) radio_listeners[kept++] = radio_listeners[i];
  radio_listeners.resize(kept);

  for (int s : finished) {
    zir_make_current(static_cast<uint16_t>(s));
    dbg(DBG_RADIO, "RADIO: frame sent.\n");
    SIG_RADIO_SENT_interrupt();
    run_tasks();
  }

  if (radio_senders.empty() && radio_listeners.empty()) {
    radio_slot_event = nullptr;
    event_record_free(event);  // the channel is quiet: no event until the next frame
    return;
  }
  event->time += ZIRH_RADIO_TICKS_PER_BIT;
  event->mote = radio_senders.empty() ? radio_listeners.front() : radio_senders.front();
  queue_insert_event(&zir_state.queue, event);
}

void radio_channel_reset() {
  for (radio_channel_node_t& st : radio_channel_nodes) st = {};
  radio_senders.clear();
  radio_listeners.clear();
  radio_slot_event = nullptr;
  radio_slot_count = 0;
  frames_numbered = 0;
  records_radio_reset();
}
