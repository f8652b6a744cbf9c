// The radio connectivity models: who hears which bit. The simple model is one perfect cell,
// the lossy one a graph of links read from a file. Main thread, except set_link_prob_value.
#pragma once

#include <sched.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/pc/adjacency_list.h"
#include "platform/pc/quil_state.h"

struct rfm_model {
  void (*init)();
  void (*transmit)(int moteID, char bit);
  void (*stop_transmit)(int moteID);
  char (*hears)(int moteID);
  bool (*connected)(int moteID1, int moteID2);
  link_t* (*neighbors)(int moteID);
  // transmit and stop_transmit for a caller that holds radioConnectivityLock, as the radio
  // channel does across a slot's senders; next_bit is stop_transmit then transmit, in one pass.
  void (*transmit_held)(int moteID, char bit);
  void (*stop_held)(int moteID);
  void (*next_bit_held)(int moteID, char bit);
};

// Each node's outgoing links. Read it through radio_links: in the single cell a node's list
// is only built when it is first needed.
extern std::array<link_t*, ZIRNODES> radio_connectivity;
extern std::array<bool, ZIRNODES> radio_cell_pending;  // the node's cell links are still to come
extern int radio_cell_nodes;                           // the nodes of the pending cell
extern std::array<char, ZIRNODES> transmitting;
extern std::array<int, ZIRNODES> radio_active;      // 1-bits arriving now, over all senders
extern std::array<short, ZIRNODES> radio_heard;     // lossy: history of samples, newest in bit 0
extern std::array<bool, ZIRNODES> radio_idle_state; // lossy: idle receivers hear noise
extern double noise_prob;
extern short IDLE_STATE_MASK;
extern const char* lossyFileName;

// Guards the link lists and the lossy model's transmit state. Order: platform/pc/locks.h.
// The channel takes it once per bit slot, and nearly always nobody else wants it: taking it
// is one atomic exchange and releasing it a store, where a mutex costs two calls and two
// atomic operations. A thread that finds it held yields until it is free; every hold is short.
struct radio_lock_t {
  std::atomic<bool> held{false};
};
extern radio_lock_t radioConnectivityLock;

inline void radio_lock(radio_lock_t* lock) {
  while (lock->held.exchange(true, std::memory_order_acquire)) [[unlikely]] {
    while (lock->held.load(std::memory_order_relaxed)) sched_yield();
  }
}
inline void radio_unlock(radio_lock_t* lock) { lock->held.store(false, std::memory_order_release); }

rfm_model* create_simple_model();
rfm_model* create_lossy_model(const char* file);
void static_one_cell_init();  // caller holds radioConnectivityLock
// Head of node moteID's list, first building its share of the single cell if that is still
// owed. Every walk and change of a list starts here. Caller holds radioConnectivityLock.
link_t* radio_links(int moteID);
void set_link_prob_value(uint16_t moteID1, uint16_t moteID2, double prob);

void simple_init();
void simple_transmit(int moteID, char bit);
void simple_stops_transmit(int moteID);
void simple_next_bit(int moteID, char bit);
char simple_hears(int moteID);
bool simple_connected(int moteID1, int moteID2);
link_t* simple_neighbors(int moteID);

void lossy_init();  // reads the connectivity file
void lossy_transmit(int moteID, char bit);
void lossy_stop_transmit(int moteID);
void lossy_transmit_held(int moteID, char bit);
void lossy_stop_held(int moteID);
void lossy_next_bit_held(int moteID, char bit);
char lossy_hears(int moteID);
bool lossy_connected(int moteID1, int moteID2);
link_t* lossy_neighbors(int moteID);

// One entry of the connectivity file; 0 at its end or at the first byte that does not fit.
int read_lossy_entry(FILE* file, int* mote_one, int* mote_two, double* loss);
