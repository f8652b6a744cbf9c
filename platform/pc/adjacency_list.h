// The pool that radio links come from, refilled in blocks of NUM_NODES_ALLOC links.
// A link once handed out is never returned. Callers hold radioConnectivityLock.
#pragma once

#include <cstdint>

struct link_t {
  int mote;            // receiving node at the far end
  char bit;            // bit the link delivers now; 0 while its sender is silent
  int32_t cut;         // from data: a draw inverts the bit when draw % 100000 is below it
  double data;         // bit-error probability; 0.0 is a perfect link. Set it with link_set_loss
  link_t* next_link;
};

inline constexpr int LINK_DRAW_STEPS = 100000;  // a draw's bit-error test is in steps of 0.00001

// The draws d that invert a bit are those with data > (d % 100000) / 100000.0, a prefix of
// 0..99999 because that quotient grows with d: `cut` is its length, found with the very same
// quotient, so a whole-number compare decides as the division would (NaN inverts nothing).
inline void link_set_loss(link_t* link, double loss) {
  int32_t lo = 0, hi = LINK_DRAW_STEPS;  // the first step that does not invert lies in [lo, hi]
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (loss > mid / static_cast<double>(LINK_DRAW_STEPS)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  link->data = loss;
  link->cut = lo;
}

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
