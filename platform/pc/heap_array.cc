// The growable binary min-heap under the event queue.
// Sifting never moves an element past an equal key, and sifting down prefers the right
// child on a tie: equal times therefore pop first-inserted first, then the rest in reverse.
// The packed form's insertion and pop are inline in the header and its sink is below; the
// wide form's sifts follow the same steps on (key, event) pairs, so both forms place every
// element identically.
#include "platform/pc/heap_array.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "types/dbg.h"

namespace {
constexpr uint64_t NUMBER_MASK = HEAP_NUMBER_MASK;
}  // namespace

// Sifting down is done in two passes: the hole first sinks to a leaf along the path of
// smaller children, comparing only the children, then the element climbs back up while the
// key above it is not smaller. The path does not depend on the element (the children of the
// hole are never the ones moved), and along it keys only grow, so the element comes to rest
// exactly where a sift comparing it at every level would have stopped (above any equal key),
// and the keys it passes on the way up return to their own positions. The element is the
// heap's last one, so it rarely climbs more than a level, and each level of the sink costs one
// comparison instead of two. `size` is the number of elements, the last at index size.
//
// Packed words compare by key alone with one OR. For (a | NUMBER_MASK) < b: if key(a) <
// key(b), a with all number bits set is still below key(b) << 20, itself at most b;
// otherwise a | NUMBER_MASK is at least key(b) << 20 | NUMBER_MASK, which no word with key(b)
// exceeds. The converse, key(b) <= key(a), is b < (a | NUMBER_MASK): the same argument, given
// that no word has all number bits set (the last record number is never handed out, see
// events.cc). In that form it is one compare whose carry is the answer, and the sink adds it to
// its index: a level is one load and OR, that compare against memory, and the move of the
// chosen child into the hole. The sink is about half of a quiet run's instructions, and the
// compilers at hand spend twelve on a level where ten do, so on x86-64 the loop is written in
// assembly: the same steps as the portable loop beside it, line for line.
namespace {
#if defined(__x86_64__)
constexpr bool have_sink_assembly = true;
#else
constexpr bool have_sink_assembly = false;
#endif

// The sink's first pass: the hole goes down to a leaf; returns where it ends.
template <bool assembly>
size_t sink_hole(uint64_t* w, size_t size) {
  size_t hole = 1;
  size_t child = 2;
  if constexpr (assembly && have_sink_assembly) {
#if defined(__x86_64__)
    if (child < size) {
      uint64_t t;
      asm("1:\n\t"
          "movq (%[w],%[child],8), %[t]\n\t"    // left = w[child] | NUMBER_MASK
          "orq %[mask], %[t]\n\t"
          "cmpq %[t], 8(%[w],%[child],8)\n\t"   // carry: w[child + 1] < left
          "adcq $0, %[child]\n\t"               // child += carry
          "movq (%[w],%[child],8), %[t]\n\t"    // w[hole] = w[child]
          "movq %[t], (%[w],%[hole],8)\n\t"
          "movq %[child], %[hole]\n\t"          // hole = child
          "addq %[child], %[child]\n\t"         // child += child
          "cmpq %[size], %[child]\n\t"          // while (child < size)
          "jb 1b"
          : [hole] "+r"(hole), [child] "+r"(child), [t] "=&r"(t)
          : [w] "r"(w), [size] "r"(size), [mask] "i"(NUMBER_MASK)
          : "cc", "memory");
    }
#endif
  } else {
    while (child < size) {
      const uint64_t left = w[child] | NUMBER_MASK;
      child += w[child + 1] < left;  // key(right) <= key(left): the right one on a tie
      w[hole] = w[child];
      hole = child;
      child += child;
    }
  }
  if (child == size) {  // a left child alone
    w[hole] = w[child];
    hole = child;
  }
  return hole;
}

// The second pass: e climbs from the hole while the key above it is not smaller.
void climb(uint64_t* w, size_t hole, uint64_t e) {
  // key(above) < key(e) exactly when above is below e with its number bits cleared.
  const uint64_t e_floor = e & ~NUMBER_MASK;
  while (hole > 1) {
    const uint64_t above = w[hole / 2];
    if (above < e_floor) break;
    w[hole] = above;
    hole /= 2;
  }
  w[hole] = e;
}
}  // namespace

void heap_sink_packed(uint64_t* w, size_t size, uint64_t e) { climb(w, sink_hole<true>(w, size), e); }

void heap_sink_packed_portable(uint64_t* w, size_t size, uint64_t e) { climb(w, sink_hole<false>(w, size), e); }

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
    keys[j] = static_cast<int64_t>(w >> HEAP_SLOT_BITS);
    data[j] = event_record_by_number(static_cast<uint32_t>(w & NUMBER_MASK));
  }
  std::free(heap->words);
  heap->words = nullptr;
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
