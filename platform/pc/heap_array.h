// The growable binary min-heap under the event queue, keyed by event time.
// Not locked: the queue guards every call. Equal keys are not kept in insertion order.
//
// Position i has children 2i + 1 and 2i + 2 and parent (i - 1) / 2; the arrays keep position
// i at index i + 1 (index j: children 2j and 2j + 1, parent j / 2), index 0 unused.
// Costs: an insertion climbs O(log n) levels but, its time being late, usually stops within
// one or two; a pop sinks through all log2(n) levels and usually climbs none. In the packed
// form below a level of the sink is ten instructions, with three loads and one store.
//
// The trick: while every key fits in 44 bits and every event is a numbered record (see
// events.h; the number has 20 bits), an element is one word, key << 20 | number. Sifting
// moves only words, and the event is found from its number without a table. Comparing two
// words by key alone costs one OR: keyA < keyB exactly when (a | number mask) < b.
// The first key (negative, or 2^44 and above) or event without a number converts the heap to
// the wide form, a key array and an event array side by side, with every element at the
// position it held, and the heap stays wide. The order the heap gives is the same in both
// forms, so the switch cannot be seen from outside.
#pragma once

#include <cstdint>

#include "platform/pc/events.h"

inline constexpr int STARTING_SIZE = 511;
inline constexpr int HEAP_SLOT_BITS = event_record_number_bits;
inline constexpr uint64_t HEAP_NUMBER_MASK = (uint64_t{1} << HEAP_SLOT_BITS) - 1;

struct heap_t {
  int size;
  int private_size;  // capacity, always one less than a power of two
  uint64_t* words;   // packed: key << HEAP_SLOT_BITS | record number at each index; null when wide
  int64_t* keys;     // wide: the key at each index; null while packed
  void** data;       // wide: the event at each index; null while packed
};

void init_heap(heap_t* heap);
inline int heap_is_empty(heap_t* heap) { return heap->size == 0; }
// The key at position i (0 <= i < size), in either form. Position i is kept at index i + 1.
inline int64_t heap_key_at(const heap_t* heap, int i) {
  return heap->words != nullptr ? static_cast<int64_t>(heap->words[i + 1] >> HEAP_SLOT_BITS) : heap->keys[i + 1];
}
inline int64_t heap_get_min_key(heap_t* heap) { return heap->size == 0 ? -1 : heap_key_at(heap, 0); }  // -1 when empty
// The data at the top, which the next pop returns; the heap must not be empty.
inline void* heap_peek_min_data(const heap_t* heap) {
  return heap->words != nullptr ? event_record_by_number(heap->words[1] & HEAP_NUMBER_MASK) : heap->data[1];
}
// Inline, since nearly every event is inserted once: a packed element climbs while the key
// above it is larger (never past an equal one: above < (e | mask) is key(above) <= key(e)).
// A late key, as an event's usually is, stops within a level or two.
inline void heap_insert(heap_t* heap, void* data, int64_t key);
inline bool heap_insert_packed(heap_t* heap, void* data, int64_t key);
void heap_insert_rare(heap_t* heap, void* data, int64_t key);
inline void* heap_pop_min_data(heap_t* heap, int64_t* key);  // null when empty
void* heap_pop_rare(heap_t* heap, int64_t* key);
// Moves the packed element e down from the root of a heap of size elements (the root's old
// element gone): the sifting half of a pop.
inline void heap_sink_packed(uint64_t* words, size_t size, uint64_t e);
// The same without the machine's own loop: what other machines run, kept here so that a test
// can hold the two to the same result.
void heap_sink_packed_portable(uint64_t* words, size_t size, uint64_t e);

// What follows is the inline part of the packed form: the sink, the insertion and the pop.
// Inline because every event is inserted and popped once; the sink is about half of a quiet
// run's instructions.
//
// Sifting down is done in two passes: the hole first sinks to a leaf along the path of
// smaller children, comparing only the children, then the element climbs back up while the
// key above it is not smaller. The path does not depend on the element (the children of the
// hole are never the ones moved), and along it keys only grow, so the element comes to rest
// exactly where a sift comparing it at every level would have stopped (above any equal key),
// and the keys it passes on the way up return to their own positions. The element is the
// heap's last one, so it rarely climbs more than a level, and each level of the sink costs one
// comparison instead of two. `size` is the number of elements, the last at index size.
//
// Packed words compare by key alone with one OR; write mask for HEAP_NUMBER_MASK. For
// (a | mask) < b: if key(a) < key(b), a with all number bits set is still below
// key(b) << 20, itself at most b; otherwise a | mask is at least key(b) << 20 | mask, which
// no word with key(b) exceeds. The converse, key(b) <= key(a), is b < (a | mask): the same
// argument, given that no word has all number bits set (the last record number is never
// handed out, see events.cc). In that form it is one compare whose carry is the answer, and
// the sink adds it to its index: a level is one load and OR, that compare against memory,
// and the move of the chosen child into the hole. The compilers at hand spend twelve
// instructions on a level where ten do, so on x86-64 the loop is written in assembly: the
// same steps as the portable loop beside it, line for line.
#if defined(__x86_64__)
inline constexpr bool HEAP_SINK_IN_ASSEMBLY = true;
#else
inline constexpr bool HEAP_SINK_IN_ASSEMBLY = false;
#endif

// The sink's first pass: the hole goes down to a leaf; returns where it ends.
template <bool assembly>
[[gnu::always_inline]] inline size_t heap_sink_hole(uint64_t* w, size_t size) {
  size_t hole = 1;
  size_t child = 2;
  if constexpr (assembly && HEAP_SINK_IN_ASSEMBLY) {
#if defined(__x86_64__)
    if (child < size) {
      uint64_t t;
      asm("1:\n\t"
          "movq (%[w],%[child],8), %[t]\n\t"    // left = w[child] | HEAP_NUMBER_MASK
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
          : [w] "r"(w), [size] "r"(size), [mask] "i"(HEAP_NUMBER_MASK)
          : "cc", "memory");
    }
#endif
  } else {
    while (child < size) {
      const uint64_t left = w[child] | HEAP_NUMBER_MASK;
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
[[gnu::always_inline]] inline void heap_sink_climb(uint64_t* w, size_t hole, uint64_t e) {
  // key(above) < key(e) exactly when above is below e with its number bits cleared.
  const uint64_t e_floor = e & ~HEAP_NUMBER_MASK;
  while (hole > 1) {
    const uint64_t above = w[hole / 2];
    if (above < e_floor) break;
    w[hole] = above;
    hole /= 2;
  }
  w[hole] = e;
}

[[gnu::always_inline]] inline void heap_sink_packed(uint64_t* w, size_t size, uint64_t e) {
  heap_sink_climb(w, heap_sink_hole<true>(w, size), e);
}

// heap_insert for a packed element into a heap with room; false, doing nothing, otherwise.
inline bool heap_insert_packed(heap_t* heap, void* data, int64_t key) {
  uint64_t* w = heap->words;
  // The element packs when the data is a numbered record and the key fits (not negative,
  // below 2^44): both tests in one, on the bits that would not fit.
  const uintptr_t offset = event_record_offset(data);
  const uint64_t misfit = (offset & event_record_misfit_bits) | (static_cast<uint64_t>(key) >> (64 - HEAP_SLOT_BITS));
  if (heap->size == heap->private_size || w == nullptr || misfit != 0) [[unlikely]] return false;
  size_t j = static_cast<size_t>(++heap->size);
  const uint64_t e = static_cast<uint64_t>(key) << HEAP_SLOT_BITS | offset / event_record_max;
  const uint64_t e_top = e | HEAP_NUMBER_MASK;
  while (j > 1) {
    const uint64_t above = w[j / 2];
    if (above < e_top) break;
    w[j] = above;
    j /= 2;
  }
  w[j] = e;
  return true;
}

inline void heap_insert(heap_t* heap, void* data, int64_t key) {
  if (!heap_insert_packed(heap, data, key)) [[unlikely]] heap_insert_rare(heap, data, key);
}

// Inline, since the run loop pops every event: in the packed form the root's word gives the
// key and the record at once.
[[gnu::always_inline]] inline void* heap_pop_min_data(heap_t* heap, int64_t* key) {
  if (heap->size == 0) return nullptr;
  uint64_t* w = heap->words;
  if (w == nullptr) [[unlikely]] return heap_pop_rare(heap, key);
  const uint64_t root = w[1];
  const size_t last = static_cast<size_t>(heap->size);
  heap->size -= 1;
  if (key != nullptr) *key = static_cast<int64_t>(root >> HEAP_SLOT_BITS);
  if (last > 1) heap_sink_packed(w, last - 1, w[last]);
  return event_record_by_number(static_cast<uint32_t>(root & HEAP_NUMBER_MASK));
}
