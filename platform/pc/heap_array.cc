// The growable binary min-heap under the event queue.
// Sifting never moves an element past an equal key, and sifting down prefers the right
// child on a tie: equal times therefore pop first-inserted first, then the rest in reverse.
#include "platform/pc/heap_array.h"

#include <cstdlib>
#include <cstring>

#include "types/dbg.h"

void init_heap(heap_t* heap) {
  heap->size = 0;
  heap->private_size = STARTING_SIZE;
  heap->data = static_cast<node_t*>(std::malloc(sizeof(node_t) * STARTING_SIZE));
}

static int is_empty(heap_t* heap) { return heap->size == 0; }

int heap_is_empty(heap_t* heap) { return is_empty(heap); }

int64_t heap_get_min_key(heap_t* heap) { return is_empty(heap) ? -1 : heap->data[0].key; }

static void expand_heap(heap_t* heap) {
  int new_size = heap->private_size * 2 + 1;
  node_t* grown = static_cast<node_t*>(std::malloc(sizeof(node_t) * new_size));
  dbg(DBG_SIM, "Resized heap from %i to %i.\n", heap->private_size, new_size);
  std::memcpy(grown, heap->data, sizeof(node_t) * heap->size);
  std::free(heap->data);
  heap->data = grown;
  heap->private_size = new_size;
}

static void swap(node_t* first, node_t* second) {
  node_t tmp = *first;
  *first = *second;
  *second = tmp;
}

static void up_heap(heap_t* heap, int findex) {
  node_t* d = heap->data;
  while (findex > 0) {
    int parent = (findex - 1) / 2;
    if (d[parent].key <= d[findex].key) return;
    swap(&d[parent], &d[findex]);
    findex = parent;
  }
}

static void down_heap(heap_t* heap, int findex) {
  node_t* d = heap->data;
  int size = heap->size;
  for (;;) {
    int left = 2 * findex + 1;
    int right = left + 1;
    if (right < size) {
      int child = d[left].key < d[right].key ? left : right;
      if (d[child].key >= d[findex].key) return;
      swap(&d[child], &d[findex]);
      findex = child;
    } else {
      if (left < size && d[left].key < d[findex].key) swap(&d[left], &d[findex]);
      return;
    }
  }
}

void heap_insert(heap_t* heap, void* data, int64_t key) {
  if (heap->size == heap->private_size) expand_heap(heap);
  heap->data[heap->size].key = key;
  heap->data[heap->size].data = data;
  up_heap(heap, heap->size);
  heap->size += 1;
}

void* heap_pop_min_data(heap_t* heap, int64_t* key) {
  if (is_empty(heap)) return nullptr;
  void* result = heap->data[0].data;
  if (key != nullptr) *key = heap->data[0].key;
  heap->data[0] = heap->data[heap->size - 1];
  heap->size -= 1;
  down_heap(heap, 0);
  return result;
}
