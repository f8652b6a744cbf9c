// The growable binary min-heap under the event queue.
// Sifting never moves an element past an equal key, and sifting down prefers the right
// child on a tie: equal times therefore pop first-inserted first, then the rest in reverse.
#include "platform/pc/heap_array.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "types/dbg.h"

// One slot more than the capacity: the slot just past the last element holds INT64_MAX.
static void allocate(heap_t* heap, int capacity) {
  heap->data = static_cast<void**>(std::malloc(sizeof(void*) * (capacity + 1)));
  heap->keys = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * (capacity + 1)));
  heap->private_size = capacity;
}

void init_heap(heap_t* heap) {
  heap->size = 0;
  allocate(heap, STARTING_SIZE);
  heap->keys[0] = INT64_MAX;
}

static int is_empty(heap_t* heap) { return heap_is_empty(heap); }

static void expand_heap(heap_t* heap) {
  heap_t old = *heap;
  int new_size = old.private_size * 2 + 1;
  allocate(heap, new_size);
  dbg(DBG_SIM, "Resized heap from %i to %i.\n", old.private_size, new_size);
  std::memcpy(heap->data, old.data, sizeof(void*) * (old.size + 1));
  std::memcpy(heap->keys, old.keys, sizeof(int64_t) * (old.size + 1));
  std::free(old.data);
  std::free(old.keys);
}

// Both sifts carry the moving element in hand and shift the others into the hole; the
// arrays end up exactly as if the element had been swapped along the same path.
static void up_heap(heap_t* heap, int findex, void* data, int64_t key) {
  void** d = heap->data;
  int64_t* k = heap->keys;
  size_t i = static_cast<size_t>(findex);
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    int64_t parent_key = k[parent];
    if (parent_key <= key) break;  // never rises past an equal key
    d[i] = d[parent];
    k[i] = parent_key;
    i = parent;
  }
  d[i] = data;
  k[i] = key;
}

// Sifting down is done in two passes: the hole first sinks to a leaf along the path of
// smaller children, comparing only the children, then the element climbs back up while the
// key above it is not smaller. Along that path keys only grow, so it comes to rest exactly
// where a sift comparing it at every level would have stopped (above any equal key), and the
// keys it passes on the way up return to their own slots. The element is the heap's last
// one, so it rarely climbs more than a level, and each level of the sink costs one
// comparison instead of two.
static void down_heap(heap_t* heap, void* data, int64_t key) {
  void** d = heap->data;
  int64_t* k = heap->keys;
  const size_t size = static_cast<size_t>(heap->size);
  size_t hole = 0;
  size_t child = 1;
  while (child + 1 < size) {
    // The left child only when strictly smaller: on a tie the right one is taken.
    child += !(k[child] < k[child + 1]);
    d[hole] = d[child];
    k[hole] = k[child];
    hole = child;
    child = 2 * hole + 1;
  }
  if (child < size) {  // a left child alone
    d[hole] = d[child];
    k[hole] = k[child];
    hole = child;
  }
  while (hole > 0) {
    size_t parent = (hole - 1) / 2;
    int64_t parent_key = k[parent];
    if (parent_key < key) break;
    d[hole] = d[parent];
    k[hole] = parent_key;
    hole = parent;
  }
  d[hole] = data;
  k[hole] = key;
}

void heap_insert(heap_t* heap, void* data, int64_t key) {
  if (heap->size == heap->private_size) expand_heap(heap);
  int at = heap->size;
  heap->size += 1;
  heap->keys[heap->size] = INT64_MAX;
  up_heap(heap, at, data, key);
}

void* heap_pop_min_data(heap_t* heap, int64_t* key) {
  if (is_empty(heap)) return nullptr;
  void* result = heap->data[0];
  if (key != nullptr) *key = heap->keys[0];
  heap->size -= 1;
  int last = heap->size;
  void* moving = heap->data[last];
  int64_t moving_key = heap->keys[last];
  heap->keys[last] = INT64_MAX;
  if (last > 0) down_heap(heap, moving, moving_key);
  return result;
}
