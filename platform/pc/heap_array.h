// The growable binary min-heap under the event queue, keyed by event time.
// Not locked: the queue guards every call. Equal keys are not kept in insertion order.
#pragma once

#include <cstdint>

inline constexpr int STARTING_SIZE = 511;

struct node_t {
  void* data;   // the event
  int64_t key;  // its time
};

struct heap_t {
  int size;
  node_t* data;      // element i has children 2i + 1 and 2i + 2
  int private_size;  // capacity, always one less than a power of two
};

void init_heap(heap_t* heap);
int heap_is_empty(heap_t* heap);
int64_t heap_get_min_key(heap_t* heap);  // -1 when empty
void heap_insert(heap_t* heap, void* data, int64_t key);
void* heap_pop_min_data(heap_t* heap, int64_t* key);  // null when empty
