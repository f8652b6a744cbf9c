// The growable binary min-heap under the event queue.
// Sifting never moves an element past an equal key, and sifting down prefers the right
// child on a tie: equal times therefore pop first-inserted first, then the rest in reverse.
// Both forms share the sifts below; only how an element is read, written and compared
// differs, so they place every element identically.
#include "platform/pc/heap_array.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "types/dbg.h"

namespace {
constexpr uint64_t SLOT_MASK = (uint64_t{1} << HEAP_SLOT_BITS) - 1;
constexpr uint64_t KEY_LIMIT = uint64_t{1} << (64 - HEAP_SLOT_BITS);  // packed keys are below it
constexpr int MAX_PACKED_CAPACITY = static_cast<int>(SLOT_MASK);      // slots 0 .. 2^20 - 2

// Packed: an element is its word. For (a | SLOT_MASK) < b: if key(a) < key(b), a with all
// slot bits set is still below key(b) << 20, itself at most b; otherwise a | SLOT_MASK is at
// least key(b) << 20 | SLOT_MASK, which no word with key(b) exceeds. The mask falls on the
// first operand, which in sifting up is the element in hand: it is set once, not per level.
struct packed_form {
  using element = uint64_t;
  uint64_t* words;
  element get(size_t i) const { return words[i]; }
  void set(size_t i, element e) const { words[i] = e; }
  static bool less(element a, element b) { return (a | SLOT_MASK) < b; }
};

struct wide_form {
  struct element {
    int64_t key;
    void* data;
  };
  int64_t* keys;
  void** data;
  element get(size_t i) const { return {keys[i], data[i]}; }
  void set(size_t i, element e) const {
    keys[i] = e.key;
    data[i] = e.data;
  }
  static bool less(element a, element b) { return a.key < b.key; }
};

// The arrays are indexed from 1 (see the header), which saves an addition at every level.
//
// Both sifts carry the moving element in hand and shift the others into the hole; the array
// ends up exactly as if the element had been swapped along the same path.
template <class Form>
void up_heap(Form f, size_t j, typename Form::element e) {
  while (j > 1) {
    typename Form::element above = f.get(j / 2);
    if (!Form::less(e, above)) break;  // never rises past an equal key
    f.set(j, above);
    j /= 2;
  }
  f.set(j, e);
}

// Sifting down is done in two passes: the hole first sinks to a leaf along the path of
// smaller children, comparing only the children, then the element climbs back up while the
// key above it is not smaller. The path does not depend on the element (the children of the
// hole are never the ones moved), and along it keys only grow, so the element comes to rest
// exactly where a sift comparing it at every level would have stopped (above any equal key),
// and the keys it passes on the way up return to their own positions. The element is the heap's
// last one, so it rarely climbs more than a level, and each level of the sink costs one
// comparison instead of two. `size` is the number of elements, the last at index size.
template <class Form>
void down_heap(Form f, size_t size, typename Form::element e) {
  size_t hole = 1;
  size_t child = 2;
  while (child < size) {
    // The left child only when strictly smaller: on a tie the right one is taken.
    child += !Form::less(f.get(child), f.get(child + 1));
    f.set(hole, f.get(child));
    hole = child;
    child = 2 * hole;
  }
  if (child == size) {  // a left child alone
    f.set(hole, f.get(child));
    hole = child;
  }
  while (hole > 1) {
    typename Form::element above = f.get(hole / 2);
    if (Form::less(above, e)) break;
    f.set(hole, above);
    hole /= 2;
  }
  f.set(hole, e);
}

template <class T>
T* allocate(int count) {
  return static_cast<T*>(std::malloc(sizeof(T) * static_cast<size_t>(count)));
}

// Slots at and above first_new are unused; they are stacked so the lowest is handed out first.
void stack_new_slots(heap_t* heap, int first_new) {
  int count = heap->private_size - first_new;
  for (int i = 0; i < count; i++) heap->free_slots[i] = static_cast<uint32_t>(heap->private_size - 1 - i);
}

// Every element keeps its position; only its encoding changes.
[[gnu::noinline]] void widen(heap_t* heap) {
  int64_t* keys = allocate<int64_t>(heap->private_size + 1);
  void** data = allocate<void*>(heap->private_size + 1);
  for (int j = 1; j <= heap->size; j++) {
    uint64_t w = heap->words[j];
    keys[j] = static_cast<int64_t>(w >> HEAP_SLOT_BITS);
    data[j] = heap->data[w & SLOT_MASK];
  }
  std::free(heap->words);
  std::free(heap->free_slots);
  std::free(heap->data);
  heap->words = nullptr;
  heap->free_slots = nullptr;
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

// Called when the heap is full, so no slot is free.
[[gnu::noinline]] void expand_heap(heap_t* heap) {
  int old_size = heap->private_size;
  int new_size = old_size * 2 + 1;
  dbg(DBG_SIM, "Resized heap from %i to %i.\n", old_size, new_size);
  if (heap->words != nullptr && new_size > MAX_PACKED_CAPACITY) widen(heap);
  heap->private_size = new_size;
  if (heap->words != nullptr) {
    grow_array(&heap->words, heap->size + 1, new_size + 1);
    grow_array(&heap->data, heap->size, new_size);
    std::free(heap->free_slots);
    heap->free_slots = allocate<uint32_t>(new_size);
    stack_new_slots(heap, old_size);
  } else {
    grow_array(&heap->keys, heap->size + 1, new_size + 1);
    grow_array(&heap->data, heap->size + 1, new_size + 1);
  }
}

wide_form wide(heap_t* heap) { return {heap->keys, heap->data}; }

[[gnu::noinline]] void insert_wide(heap_t* heap, void* data, int64_t key) {
  if (heap->words != nullptr) widen(heap);
  heap->size += 1;
  up_heap(wide(heap), static_cast<size_t>(heap->size), {key, data});
}

[[gnu::noinline]] void* pop_wide(heap_t* heap, int64_t* key) {
  void* result = heap->data[1];
  if (key != nullptr) *key = heap->keys[1];
  size_t last = static_cast<size_t>(heap->size);
  heap->size -= 1;
  if (last > 1) down_heap(wide(heap), last - 1, wide(heap).get(last));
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
  heap->words = allocate<uint64_t>(STARTING_SIZE + 1);
  heap->data = allocate<void*>(STARTING_SIZE);
  heap->free_slots = allocate<uint32_t>(STARTING_SIZE);
  heap->keys = nullptr;
  stack_new_slots(heap, 0);
}

// The rare cases leave by a tail call, so the common one needs no stack frame. The free-slot
// stack holds private_size - size entries, so its top is found from the size.
void heap_insert(heap_t* heap, void* data, int64_t key) {
  if (heap->size == heap->private_size) [[unlikely]] return insert_after_growth(heap, data, key);
  if (heap->words == nullptr || static_cast<uint64_t>(key) >= KEY_LIMIT) [[unlikely]] {  // negative too
    return insert_wide(heap, data, key);
  }
  heap->size += 1;
  uint32_t slot = heap->free_slots[heap->private_size - heap->size];
  heap->data[slot] = data;
  up_heap(packed_form{heap->words}, static_cast<size_t>(heap->size), static_cast<uint64_t>(key) << HEAP_SLOT_BITS | slot);
}

void* heap_pop_min_data(heap_t* heap, int64_t* key) {
  if (heap->size == 0) return nullptr;
  if (heap->words == nullptr) [[unlikely]] return pop_wide(heap, key);
  uint64_t* words = heap->words;
  uint64_t root = words[1];
  uint32_t slot = static_cast<uint32_t>(root & SLOT_MASK);
  void* result = heap->data[slot];
  size_t last = static_cast<size_t>(heap->size);
  heap->size -= 1;
  heap->free_slots[heap->private_size - heap->size - 1] = slot;
  if (key != nullptr) *key = static_cast<int64_t>(root >> HEAP_SLOT_BITS);
  if (last > 1) down_heap(packed_form{words}, last - 1, words[last]);
  return result;
}
