// The simple and the lossy radio model, the connectivity file reader and the link update.
// Node numbers from outside (the file, the front end) are checked here before they index.
#include "platform/pc/rfm_model.h"

#include <memory>

#include "client/plexa/lossy_file.h"  // the file's grammar, shared with the front ends
#include "platform/pc/random.h"
#include "types/dbg.h"

std::array<link_t*, ZIRNODES> radio_connectivity;
std::array<char, ZIRNODES> transmitting;
std::array<int, ZIRNODES> radio_active;
std::array<short, ZIRNODES> radio_heard;
std::array<bool, ZIRNODES> radio_idle_state;
std::array<bool, ZIRNODES> radio_cell_pending;
int radio_cell_nodes;
double noise_prob = 0.0;
short IDLE_STATE_MASK = static_cast<short>(0xFFFF);
const char* lossyFileName = "lossy.nss";

// Statically initialised: the command thread may call set_link_prob_value before any
// model exists.
constinit radio_lock_t radioConnectivityLock;

rfm_model* create_simple_model() {
  // Nothing of the simple model's bits is under the lock: its held calls are its own.
  return new rfm_model{simple_init,      simple_transmit,       simple_stops_transmit,
                       simple_hears,     simple_connected,      simple_neighbors,
                       simple_transmit,  simple_stops_transmit, simple_next_bit};
}

rfm_model* create_lossy_model(const char* file) {
  if (file != nullptr) lossyFileName = file;  // the caller's text, kept for the whole run
  return new rfm_model{lossy_init,          lossy_transmit,  lossy_stop_transmit,
                       lossy_hears,         lossy_connected, lossy_neighbors,
                       lossy_transmit_held, lossy_stop_held, lossy_next_bit_held};
}

static void push_link(int from, link_t* link) {
  link->next_link = radio_connectivity[from];
  radio_connectivity[from] = link;
}

// Caller holds radioConnectivityLock. The cell of N nodes is N x (N - 1) links, 100 million
// at 10,000 nodes, and most runs never look at a list: so each node's links are only owed
// here, and the node's list gets them when something first walks or changes it.
void static_one_cell_init() {
  radio_cell_nodes = zir_state.num_nodes;
  for (int i = 0; i < radio_cell_nodes; i++) radio_cell_pending[i] = true;
}

// Node i's share of the cell, as the cell built at once would have left it: pushed in
// ascending order in front of whatever the list held before (a link a front end set before
// the model's init), so the list reads every other node in descending order, then that.
static void build_cell_list(int i) {
  radio_cell_pending[i] = false;  // even when the pool runs dry: half a list is not built twice
  for (int j = 0; j < radio_cell_nodes; j++) {
    if (j == i) continue;
    link_t* link = allocate_link(j);
    if (link == nullptr) return;
    link_set_loss(link, 0.0);
    push_link(i, link);
  }
}

link_t* radio_links(int moteID) {
  if (radio_cell_pending[moteID]) [[unlikely]] build_cell_list(moteID);
  return radio_connectivity[moteID];
}

void set_link_prob_value(uint16_t moteID1, uint16_t moteID2, double prob) {
  // The numbers come from a front end as 16 bits; the lists stop at ZIRNODES.
  if (moteID1 >= ZIRNODES || moteID2 >= ZIRNODES) {
    dbg(DBG_ERROR, "ERROR: Cannot set loss prob %d->%d: no such node.\n", moteID1, moteID2);
    return;
  }
  radio_lock(&radioConnectivityLock);
  dbg(DBG_SIM, "RFM: KVX: Setting loss prob %d->%d to %0.3f\n", moteID1, moteID2, prob);
  for (link_t* l = radio_links(moteID1); l != nullptr; l = l->next_link) {
    if (l->mote == moteID2) {
      link_set_loss(l, prob);
      radio_unlock(&radioConnectivityLock);
      return;
    }
  }
  link_t* link = allocate_link(moteID2);
  if (link != nullptr) {
    link_set_loss(link, prob);
    push_link(moteID1, link);
  }
  radio_unlock(&radioConnectivityLock);
}

static link_t* list_head(int moteID) {
  radio_lock(&radioConnectivityLock);
  link_t* head = radio_links(moteID);
  radio_unlock(&radioConnectivityLock);
  return head;
}

// Draws one value from 0.0 to 0.99999 in steps of 0.00001.
static double draw_prob() { return (zir_rand() % 100000) / 100000.0; }

// ---- Simple model: one perfect cell, every bit reaches every node, the sender too.

void simple_init() {
  radio_lock(&radioConnectivityLock);
  adjacency_list_init();
  static_one_cell_init();
  radio_unlock(&radioConnectivityLock);
  for (int i = 0; i < zir_state.num_nodes; i++) radio_active[i] = 0;
}

void simple_transmit(int moteID, char bit) {
  transmitting[moteID] = bit;
  for (int i = 0; i < zir_state.num_nodes; i++) radio_active[i] += bit;
}

void simple_stops_transmit(int moteID) {
  if (transmitting[moteID] == 0) return;
  transmitting[moteID] = 0;
  for (int i = 0; i < zir_state.num_nodes; i++) radio_active[i]--;
}

void simple_next_bit(int moteID, char bit) {
  const int change = bit - (transmitting[moteID] != 0 ? 1 : 0);
  transmitting[moteID] = bit;
  if (change == 0) return;
  for (int i = 0; i < zir_state.num_nodes; i++) radio_active[i] += change;
}

char simple_hears(int moteID) { return radio_active[moteID] > 0 ? 1 : 0; }

bool simple_connected(int, int) { return true; }

link_t* simple_neighbors(int moteID) { return list_head(moteID); }

// ---- Lossy model: links with bit-error probabilities; receivers that heard only 0s
// for a while go idle and hear noise until a transmission reaches them.

void lossy_transmit_held(int moteID, char bit) {
  transmitting[moteID] = bit;
  zir_rand_run draws;
  for (link_t* l = radio_links(moteID); l != nullptr; l = l->next_link) {
    char b = bit;  // one draw per link, perfect ones included
    if (draws.next() % LINK_DRAW_STEPS < l->cut) b = b == 0 ? 1 : 0;
    radio_active[l->mote] += b;
    radio_idle_state[l->mote] = false;
    l->bit = b;
  }
}

void lossy_stop_held(int moteID) {
  transmitting[moteID] = 0;
  for (link_t* l = radio_links(moteID); l != nullptr; l = l->next_link) {
    radio_active[l->mote] -= l->bit;
    l->bit = 0;
  }
}

// The old bit comes off each link as the new one goes on: the same draws, in the same order,
// and the same sums as stop, then transmit.
void lossy_next_bit_held(int moteID, char bit) {
  transmitting[moteID] = bit;
  zir_rand_run draws;
  for (link_t* l = radio_links(moteID); l != nullptr; l = l->next_link) {
    char b = bit;
    if (draws.next() % LINK_DRAW_STEPS < l->cut) b = b == 0 ? 1 : 0;
    radio_active[l->mote] += b - l->bit;
    radio_idle_state[l->mote] = false;
    l->bit = b;
  }
}

void lossy_transmit(int moteID, char bit) {
  radio_lock(&radioConnectivityLock);
  lossy_transmit_held(moteID, bit);
  radio_unlock(&radioConnectivityLock);
}

void lossy_stop_transmit(int moteID) {
  radio_lock(&radioConnectivityLock);
  lossy_stop_held(moteID);
  radio_unlock(&radioConnectivityLock);
}

char lossy_hears(int moteID) {
  char h = radio_active[moteID] > 0 ? 1 : 0;
  if (radio_idle_state[moteID]) {
    if (noise_prob > draw_prob()) h = h == 0 ? 1 : 0;
    return h;
  }
  radio_heard[moteID] = static_cast<short>((radio_heard[moteID] << 1) | h);
  if ((radio_heard[moteID] & IDLE_STATE_MASK) == 0) radio_idle_state[moteID] = true;
  return h;
}

bool lossy_connected(int moteID1, int moteID2) {
  radio_lock(&radioConnectivityLock);
  dbg(DBG_TEMP, "connections for %i\n", moteID1);
  for (link_t* l = radio_links(moteID1); l != nullptr; l = l->next_link) {
    if (l->mote == moteID2 && l->data < 1.0) {
      dbg(DBG_TEMP, "connected to %i\n", moteID2);
      radio_unlock(&radioConnectivityLock);
      return true;
    }
  }
  radio_unlock(&radioConnectivityLock);
  return false;
}

link_t* lossy_neighbors(int moteID) { return list_head(moteID); }

// ---- The connectivity file.

int read_lossy_entry(FILE* file, int* mote_one, int* mote_two, double* loss) {
  return lossy_file::read_entry([file] { return std::getc(file); }, mote_one, mote_two, loss);
}

void lossy_init() {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(lossyFileName, "r"), std::fclose);
  dbg_clear(DBG_SIM, "Initializing lossy model from %s.\n", lossyFileName);

  // A set-link command may come in while the graph is built.
  radio_lock(&radioConnectivityLock);
  adjacency_list_init();
  if (file == nullptr) {
    dbg(DBG_SIM, "Cannot open %s - assuming single radio cell\n", lossyFileName);
    static_one_cell_init();
    radio_unlock(&radioConnectivityLock);
    return;
  }
  for (int i = 0; i < ZIRNODES; i++) {
    radio_connectivity[i] = nullptr;
    radio_cell_pending[i] = false;
    radio_idle_state[i] = false;
    radio_heard[i] = 0;
  }
  int mote_one, mote_two;
  double loss;
  while (read_lossy_entry(file.get(), &mote_one, &mote_two, &loss) == 1) {
    if (mote_one == mote_two) continue;
    if (mote_one >= ZIRNODES || mote_two >= ZIRNODES) {
      // Not forwarded: the lock is held, and forwarding may wait for a front end.
      dbg_clear(DBG_SIM | DBG_ERROR,
                "ERROR: Skipping lossy link %i->%i: node number out of range.\n", mote_one,
                mote_two);
      continue;
    }
    link_t* link = allocate_link(mote_two);
    if (link == nullptr) break;
    link_set_loss(link, loss);
    push_link(mote_one, link);
  }
  radio_unlock(&radioConnectivityLock);
  dbg(DBG_BOOT, "RFM connectivity graph constructed.\n");
}
