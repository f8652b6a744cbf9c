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
link_t* allocate_link(int mote);  // null, after an error message, when no block can be had
