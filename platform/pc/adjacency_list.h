// The pool that radio links come from, refilled in blocks of NUM_NODES_ALLOC links.
// A link once handed out is never returned. Callers hold radioConnectivityLock.
#pragma once

struct link_t {
  int mote;            // receiving node at the far end
  double data;         // bit-error probability; 0.0 is a perfect link
  char bit;            // bit the link delivers now; 0 while its sender is silent
  link_t* next_link;
};

inline constexpr int NUM_NODES_ALLOC = 200;

extern link_t* free_list;
extern int num_free_links;

int adjacency_list_init();  // a fresh pool of one block; always 1
inline link_t* allocate_link(int mote);  // null, after an error message, when no block can be had
bool adjacency_list_refill();  // adds a block to an empty pool; false, after the message, when it cannot

// Inline: a single cell of 1000 nodes takes 999,000 links once every list is built.
inline link_t* allocate_link(int mote) {
  if (num_free_links == 0 && !adjacency_list_refill()) return nullptr;
  link_t* link = free_list;
  free_list = link->next_link;
  num_free_links--;
  link->mote = mote;
  link->next_link = nullptr;
  link->bit = 0;
  return link;
}
