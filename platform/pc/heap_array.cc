// The growable binary min-heap under the event queue: the wide form, growth, and why the
// packed form's sifts in the header are right.
//
// Ordering packed words by key in one compare. Write mask for HEAP_NUMBER_MASK and key(a) for
// a >> HEAP_NUMBER_BITS.
// - key(b) <= key(a) exactly when b < (a | mask), as long as b's number bits are not all set:
//   if key(b) < key(a), b is below key(a) << HEAP_NUMBER_BITS; if the keys are equal, the
//   compare is b's number against mask; if key(b) > key(a), b is above a | mask. No packed
//   word has all its number bits set, because the record allocator never hands out that
//   number (events.h). This is the sink's choice of child and the insertion's stop.
// - key(a) < key(e) exactly when a < (e & ~mask), with no condition: the climb's stop.
//
// Sinking in two passes. The hole first sinks to a leaf along the path of smaller children,
// comparing only the children, then the element climbs back up while the key above it is not
// smaller. The path does not depend on the element (the children of the hole are never the
// ones moved), and along it keys only grow, so the element comes to rest exactly where a sift
// comparing it at every level would have stopped (above any equal key), and the keys it
// passes on the way up return to their own positions. The element is the heap's last one, so
// it rarely climbs more than a level, and each level of the sink costs one comparison instead
// of two. The wide form's sifts below follow the same steps on (key, event) pairs, so both
// forms place every element identically.
#include "platform/pc/heap_array.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "types/dbg.h"

namespace {
// The wide form: the same sifts as the packed ones, on keys and events side by side.
void up_wide(heap_t* heap, size_t j, int64_t key, void* data) {
  int64_t* keys = heap->keys;
  void** events = heap->data;
  while (j > 1 && keys[j / 2] > key) {  // never rises past an equal key
    keys[j] = keys[j / 2];
    events[j] = events[j / 2];
    j /= 2;
  }
  keys[j] = key;
  events[j] = data;
}

void down_wide(heap_t* heap, size_t size, int64_t key, void* data) {
  int64_t* keys = heap->keys;
  void** events = heap->data;
  size_t hole = 1;
  size_t child = 2;
  while (child < size) {
    child += !(keys[child] < keys[child + 1]);  // the left child only when strictly smaller
    keys[hole] = keys[child];
    events[hole] = events[child];
    hole = child;
    child = 2 * hole;
  }
  if (child == size) {  // a left child alone
    keys[hole] = keys[child];
    events[hole] = events[child];
    hole = child;
  }
  while (hole > 1 && !(keys[hole / 2] < key)) {
    keys[hole] = keys[hole / 2];
    events[hole] = events[hole / 2];
    hole /= 2;
  }
  keys[hole] = key;
  events[hole] = data;
}

template <class T>
T* allocate(int count) {
  return static_cast<T*>(std::malloc(sizeof(T) * static_cast<size_t>(count)));
}

// Every element keeps its position; only its encoding changes.
[[gnu::noinline]] void widen(heap_t* heap) {
  int64_t* keys = allocate<int64_t>(heap->private_size + 1);
  void** data = allocate<void*>(heap->private_size + 1);
  for (int j = 1; j <= heap->size; j++) {
    uint64_t w = heap->words[j];
    keys[j] = static_cast<int64_t>(w >> HEAP_NUMBER_BITS);
    data[j] = event_record_by_number(static_cast<uint32_t>(w & HEAP_NUMBER_MASK));
  }
  std::free(heap->words);
  heap->words = nullptr;
  heap->packed_room = 0;
  heap->keys = keys;
  heap->data = data;
}

template <class T>
void grow_array(T** array, int old_count, int new_count) {
  T* grown = allocate<T>(new_count);
  for (int i = 0; i < old_count; i++) grown[i] = (*array)[i];
  std::free(*array);
  *array = grown;
}

// Called when the heap is full.
[[gnu::noinline]] void expand_heap(heap_t* heap) {
  int old_size = heap->private_size;
  int new_size = old_size * 2 + 1;
  dbg(DBG_SIM, "Resized heap from %i to %i.\n", old_size, new_size);
  heap->private_size = new_size;
  if (heap->words != nullptr) {
    heap->packed_room = new_size;
    grow_array(&heap->words, heap->size + 1, new_size + 1);
  } else {
    grow_array(&heap->keys, heap->size + 1, new_size + 1);
    grow_array(&heap->data, heap->size + 1, new_size + 1);
  }
}

[[gnu::noinline]] void insert_wide(heap_t* heap, void* data, int64_t key) {
  if (heap->words != nullptr) widen(heap);
  heap->size += 1;
  up_wide(heap, static_cast<size_t>(heap->size), key, data);
}

[[gnu::noinline]] void* pop_wide(heap_t* heap, int64_t* key) {
  void* result = heap->data[1];
  if (key != nullptr) *key = heap->keys[1];
  size_t last = static_cast<size_t>(heap->size);
  heap->size -= 1;
  if (last > 1) down_wide(heap, last - 1, heap->keys[last], heap->data[last]);
  return result;
}

[[gnu::noinline]] void insert_after_growth(heap_t* heap, void* data, int64_t key) {
  expand_heap(heap);
  heap_insert(heap, data, key);
}
}  // namespace

void init_heap(heap_t* heap) {
  heap->size = 0;
  heap->private_size = STARTING_SIZE;
  heap->packed_room = STARTING_SIZE;
  heap->words = allocate<uint64_t>(STARTING_SIZE + 1);
  heap->keys = nullptr;
  heap->data = nullptr;
}

// Whatever the inline insertion does not take: a full heap, the wide form, or an element
// that does not pack.
void heap_insert_rare(heap_t* heap, void* data, int64_t key) {
  if (heap->size == heap->private_size) return insert_after_growth(heap, data, key);
  return insert_wide(heap, data, key);
}

void* heap_pop_rare(heap_t* heap, int64_t* key) { return pop_wide(heap, key); }
