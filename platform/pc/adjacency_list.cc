// The link pool: blocks of NUM_NODES_ALLOC links, one allocation each, handed out one
// link at a time and never given back, so a list walked without the lock stays valid.
#include "platform/pc/adjacency_list.h"

#include <cstdlib>

#include "types/dbg.h"

link_t* free_list;
int num_free_links;

// One block chained in array order, its last link continuing into `rest`.
// Null when the memory is not there; the pool is then left as it was.
static link_t* new_link_block(link_t* rest) {
  // Not zeroed: allocate_link and its callers write every field of a link they hand out.
  auto* block = static_cast<link_t*>(std::malloc(NUM_NODES_ALLOC * sizeof(link_t)));
  if (block == nullptr) return nullptr;
  for (int i = 0; i + 1 < NUM_NODES_ALLOC; i++) block[i].next_link = &block[i + 1];
  block[NUM_NODES_ALLOC - 1].next_link = rest;
  return block;
}

int adjacency_list_init() {
  // The earlier pool is dropped, not freed: nothing is ever freed.
  free_list = new_link_block(nullptr);
  num_free_links = free_list != nullptr ? NUM_NODES_ALLOC : 0;
  return 1;
}

bool adjacency_list_refill() {
  link_t* block = new_link_block(free_list);
  if (block == nullptr) {
    // Not for a node: printed without a prefix, and never forwarded, because the
    // callers hold radioConnectivityLock and forwarding may wait for a front end.
    dbg_clear(DBG_SIM | DBG_ERROR, "ERROR: Unable to allocate radio links.\n");
    return false;
  }
  free_list = block;
  num_free_links += NUM_NODES_ALLOC;
  return true;
}
