// The growable binary min-heap under the event queue, keyed by event time.
// Not locked: the queue guards every call. Equal keys are not kept in insertion order.
#pragma once

#include <cstdint>

inline constexpr int STARTING_SIZE = 511;

// Element i has children 2i + 1 and 2i + 2 and parent (i - 1) / 2. Its key and its event
// are kept in two parallel arrays rather than one array of pairs: sifting compares keys far
// more often than it moves events, and keys alone take half the cache.
struct heap_t {
  int size;
  void** data;       // the events
  int private_size;  // capacity, always one less than a power of two
  int64_t* keys;     // their times; keys[size] is always INT64_MAX
};

void init_heap(heap_t* heap);
inline int heap_is_empty(heap_t* heap) { return heap->size == 0; }
inline int64_t heap_get_min_key(heap_t* heap) { return heap->size == 0 ? -1 : heap->keys[0]; }  // -1 when empty
void heap_insert(heap_t* heap, void* data, int64_t key);
void* heap_pop_min_data(heap_t* heap, int64_t* key);  // null when empty
