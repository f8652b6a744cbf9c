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
constexpr uint64_t SLOT_MASK = HEAP_NUMBER_MASK;

// Packed: an element is its word. For (a | SLOT_MASK) < b: if key(a) < key(b), a with all
// number bits set is still below key(b) << 20, itself at most b; otherwise a | SLOT_MASK is
// at least key(b) << 20 | SLOT_MASK, which no word with key(b) exceeds. The mask falls on the
// first operand, which in sifting up is the element in hand: it is set once, not per level.
// The converse, key(a) >= key(b), is b < (a | SLOT_MASK): the same argument, given that no
// word has all number bits set (the last record number is never handed out, see events.cc).
// In that form it is one compare whose carry is the answer, which the sink adds to its index.
struct packed_form {
  using element = uint64_t;
  uint64_t* words;
  element get(size_t i) const { return words[i]; }
  void set(size_t i, element e) const { words[i] = e; }
  static bool less(element a, element b) { return (a | SLOT_MASK) < b; }
  static bool not_less(element a, element b) { return b < (a | SLOT_MASK); }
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
  static bool not_less(element a, element b) { return !(a.key < b.key); }
};

// The arrays are indexed from 1 (see the header), which saves an addition at every level.
//
// Both sifts carry the moving element in hand and shift the others into the hole; the array
// ends up exactly as if the element had been swapped along the same path.
template <class Form>
void up_heap(Form f, size_t j, typename Form::element e) {
  while (j > 1) {
    typename Form::element above = f.get(j / 2);
    if (Form::not_less(e, above)) break;  // never rises past an equal key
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
    child += Form::not_less(f.get(child), f.get(child + 1));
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

// down_heap for the packed form, written out so that a level of the sink is one load and OR,
// one compare against memory whose carry moves the index to the right child, and the move of
// the chosen child into the hole. The sink is about half of a quiet run's instructions, and
// the compilers at hand spend twelve on a level where ten do, so on x86-64 the loop is
// written in assembly: the same steps as the portable loop beside it, line for line.
}  // namespace

void heap_sink_packed(uint64_t* w, size_t size, uint64_t e) {
  size_t hole = 1;
  size_t child = 2;
#if defined(__x86_64__)
  if (child < size) {
    uint64_t t;
    asm("1:\n\t"
        "movq (%[w],%[child],8), %[t]\n\t"    // left = w[child] | SLOT_MASK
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
        : [w] "r"(w), [size] "r"(size), [mask] "i"(SLOT_MASK)
        : "cc", "memory");
  }
#else
  while (child < size) {
    const uint64_t left = w[child] | SLOT_MASK;
    child += w[child + 1] < left;  // packed_form::not_less: the right one on a tie
    w[hole] = w[child];
    hole = child;
    child += child;
  }
#endif
  if (child == size) {  // a left child alone
    w[hole] = w[child];
    hole = child;
  }
  // key(above) < key(e) exactly when above is below e with its number bits cleared.
  const uint64_t e_floor = e & ~SLOT_MASK;
  while (hole > 1) {
    const uint64_t above = w[hole / 2];
    if (above < e_floor) break;  // packed_form::less(above, e)
    w[hole] = above;
    hole /= 2;
  }
  w[hole] = e;
}

namespace {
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
    data[j] = event_record_by_number(static_cast<uint32_t>(w & SLOT_MASK));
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
