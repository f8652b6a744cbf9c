// The radio channel: the bit-slot clock, the frames on the air and the nodes they reach,
// and each node's radio timer. Node code hears of it through the SIG_RADIO_ interrupts.
#include "platform/pc/radio_channel.h"

#include "platform/pc/adjacency_list.h"
#include "platform/pc/event_queue.h"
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
results_count_t bits_sent;
results_count_t tx_time;

// The first slot boundary after t: a frame or a timer started in a slot waits for the next.
int64_t next_boundary(int64_t t) { return (t / ZIRH_RADIO_TICKS_PER_BIT + 1) * ZIRH_RADIO_TICKS_PER_BIT; }

// Node code runs as its node, and its tasks run before another node is made current.
void run_tasks() {
  while (ZIRH_run_next_task()) {
  }
}

// The frame of node n no longer reaches anyone; its bit is off the air.
void end_frame(int n) {
  radio_channel_node_t& st = radio_channel_nodes[n];
  if (st.next > 0) zir_state.rfm->stop_transmit(n);
  results_count_for(bits_sent, n, st.next);
  results_count_for(tx_time, n, st.next * ZIRH_RADIO_TICKS_PER_BIT);
  for (int m : st.woke) radio_channel_nodes[m].reached--;
  st.woke.clear();
  st.bits = nullptr;
}

void start_slot_clock() {
  if (radio_slot_event != nullptr) return;
  event_t* event = event_alloc();
  event->time = next_boundary(zir_now());
  event->mote = zir_state.current_node.load(std::memory_order_relaxed);
  event->force = 1;  // the channel runs for every node; the handler looks at each one
  event->data = nullptr;
  event->handle = event_radio_slot_handle;
  event->cleanup = event_total_cleanup;
  radio_slot_event = event;
  queue_insert_event(&zir_state.queue, event);
}
}  // namespace

void radio_channel_declare_figures() {
  bits_sent = results_declare_count("Radio", "bits_sent");
  tx_time = results_declare_time("Radio", "tx_time");
}

void ZIRH_radio_send(const uint8_t* bits, int count) {
  const int n = zir_state.current_node.load(std::memory_order_relaxed);
  radio_channel_node_t& st = radio_channel_nodes[n];
  if (st.bits != nullptr) {
    end_frame(n);  // still in radio_senders
  } else {
    radio_senders.push_back(n);
  }
  st.bits = bits;
  st.count = count;
  st.next = 0;
  st.since = zir_now();
  // A link that inverts every bit (1.0 or more) is one the model counts as not connected:
  // the node behind it is not woken by this frame. The command thread may rewrite a link's
  // probability meanwhile, so the walk holds the model's lock (neighbors takes it itself).
  link_t* head = zir_state.rfm->neighbors(n);
  pthread_mutex_lock(&radioConnectivityLock);
  for (link_t* l = head; l != nullptr; l = l->next_link) {
    const int m = l->mote;
    if (m == n || m >= zir_state.num_nodes || !(l->data < 1.0)) continue;
    st.woke.push_back(m);
    radio_channel_node_t& rs = radio_channel_nodes[m];
    if (rs.reached++ == 0 && !rs.listening) {
      rs.listening = true;
      radio_listeners.push_back(m);
    }
  }
  pthread_mutex_unlock(&radioConnectivityLock);
  dbg(DBG_RADIO, "RADIO: frame of %d bits goes on the air, %d nodes in range.\n", count,
      static_cast<int>(st.woke.size()));
  start_slot_clock();
}

bool ZIRH_radio_busy() {
  const radio_channel_node_t& st = radio_channel_nodes[zir_state.current_node.load(std::memory_order_relaxed)];
  return st.reached > 0 || st.bits != nullptr;
}

void ZIRH_radio_timer_start(int slots) {
  const int n = zir_state.current_node.load(std::memory_order_relaxed);
  const uint32_t number = ++radio_channel_nodes[n].timer;
  event_t* event = event_alloc();
  event->time = next_boundary(zir_now()) + int64_t{slots} * ZIRH_RADIO_TICKS_PER_BIT + ZIRH_RADIO_TICKS_PER_BIT / 2;
  event->mote = n;
  event->force = 1;  // handled, and released, even for a node switched off meanwhile
  auto* data = static_cast<uint32_t*>(event_record_beside(event, sizeof(uint32_t)));
  *data = number;
  event->data = data;
  event->handle = event_radio_timer_handle;
  event->cleanup = event_total_cleanup;
  queue_insert_event(&zir_state.queue, event);
}

void event_radio_timer_handle(event_t* event, ZIR_state_t*) {
  const bool latest = *static_cast<uint32_t*>(event->data) == radio_channel_nodes[event->mote].timer &&
                      zir_state.moteOn[event->mote];
  event_cleanup(event);
  if (latest) SIG_RADIO_TIMER_interrupt();  // the run loop drains its tasks
}

void event_radio_slot_handle(event_t* event, ZIR_state_t*) {
  radio_slot_count++;
  rfm_model* rfm = zir_state.rfm;
  // Every sender's bit first, so that each sample below hears every frame of this slot.
  const size_t senders = radio_senders.size();
  size_t kept = 0;
  finished.clear();
  for (size_t i = 0; i < senders; i++) {
    const int s = radio_senders[i];
    radio_channel_node_t& st = radio_channel_nodes[s];
    // A node switched off, or off and on again, since its frame started has lost it.
    const bool alive = zir_state.moteOn[s] && zir_state.node_state[s].time <= st.since;
    if (alive && st.next < st.count) {
      const char bit = static_cast<char>(st.bits[st.next]);
      if (st.next > 0) rfm->stop_transmit(s);
      rfm->transmit(s, bit);
      st.next++;
      if (dbg_active(DBG_RADIO)) [[unlikely]] {
        zir_make_current(static_cast<uint16_t>(s));
        dbg(DBG_RADIO, "RADIO: sending bit %d.\n", bit);
      }
      radio_senders[kept++] = s;
      continue;
    }
    end_frame(s);
    if (alive) finished.push_back(s);
  }
  radio_senders.resize(kept);

  // Node code below may start frames (appended to both lists) but never ends one.
  const size_t listeners = radio_listeners.size();
  kept = 0;
  for (size_t i = 0; i < listeners; i++) {
    const int r = radio_listeners[i];
    radio_channel_node_t& st = radio_channel_nodes[r];
    if (st.reached == 0) {
      st.listening = false;
      if (zir_state.moteOn[r]) {
        zir_make_current(static_cast<uint16_t>(r));
        SIG_RADIO_QUIET_interrupt();
        run_tasks();
      }
      continue;
    }
    radio_listeners[kept++] = r;
    if (!zir_state.moteOn[r] || st.bits != nullptr) continue;  // off, or sending: it cannot hear
    const char bit = rfm->hears(r);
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
}
