// The growable binary min-heap under the event queue, keyed by event time.
// Not locked: only the main thread works on it (event_queue.h). Equal keys do not keep their
// insertion order: equal times pop first-inserted first, then the others in reverse.
//
// Position i has children 2i + 1 and 2i + 2 and parent (i - 1) / 2; the arrays hold position
// i at index i + 1 (index j: children 2j and 2j + 1, parent j / 2), index 0 unused.
// Costs: an insertion climbs O(log n) levels, but an event's time is late, so it usually stops
// within one or two; a pop sinks through all log2(n) levels and seldom climbs back.
//
// The trick: while every key fits in HEAP_KEY_BITS and every event is a numbered record
// (events.h), an element is one word, key << HEAP_NUMBER_BITS | record number. Sifting moves
// only words, the event is found from its number without a table, and two words compare by
// key alone in one step (heap_array.cc shows why). The first key (negative, or 2^44 and above)
// or event without a number turns the heap into the wide form, a key array and an event array
// side by side, every element keeping its position, for good. Both forms place every element
// identically, so the switch cannot be seen from outside.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pc/events.h"

inline constexpr int STARTING_SIZE = 511;
inline constexpr int HEAP_NUMBER_BITS = event_record_number_bits;  // the low bits of a packed word
inline constexpr int HEAP_KEY_BITS = 64 - HEAP_NUMBER_BITS;        // a packed key is below 2^44
inline constexpr uint64_t HEAP_NUMBER_MASK = (uint64_t{1} << HEAP_NUMBER_BITS) - 1;
static_assert(HEAP_NUMBER_MASK == event_record_reserved_number, "no packed word has every number bit set");

struct heap_t {
  int size;
  int private_size;  // capacity, always one less than a power of two
  int packed_room;   // private_size while packed, 0 once wide: a packed insertion needs size below it
  uint64_t* words;   // packed: the word at each index; null once wide
  int64_t* keys;     // wide: the key at each index; null while packed
  void** data;       // wide: the event at each index; null while packed
};

void init_heap(heap_t* heap);
inline int heap_is_empty(heap_t* heap);
inline int64_t heap_get_min_key(heap_t* heap);          // -1 when empty
inline int64_t heap_key_at(const heap_t* heap, int i);  // position i (0 <= i < size), either form
inline void* heap_peek_min_data(const heap_t* heap);    // what the next pop returns; not empty
inline void heap_insert(heap_t* heap, void* data, int64_t key);
inline void* heap_pop_min_data(heap_t* heap, int64_t* key);  // null when empty; key may be null

// The parts of the two operations. heap_insert_packed is the whole insertion of an element
// that packs into a heap with room, and false, doing nothing, otherwise; heap_insert_rare
// does the rest (growth, the wide form). heap_pop_rare is the pop of the wide form.
// heap_sink_packed moves the packed word e down from the root of a heap of `size` words (at
// indexes 1 to size), the root's old word gone: the sifting half of a packed pop.
inline bool heap_insert_packed(heap_t* heap, void* data, int64_t key);
void heap_insert_rare(heap_t* heap, void* data, int64_t key);
void* heap_pop_rare(heap_t* heap, int64_t* key);
inline void heap_sink_packed(uint64_t* words, size_t size, uint64_t e);
// Asks the cache for the records of the first seven positions, which hold the next three
// events to pop: the root, the smaller of its children, then one of theirs. Packed form
// only; positions past the size name stale records, and a prefetch never faults.
inline void heap_prefetch_front(const heap_t* heap);

// ---- inline definitions -----------------------------------------------------------------

inline int heap_is_empty(heap_t* heap) { return heap->size == 0; }

inline int64_t heap_key_at(const heap_t* heap, int i) {
  return heap->words != nullptr ? static_cast<int64_t>(heap->words[i + 1] >> HEAP_NUMBER_BITS) : heap->keys[i + 1];
}

inline int64_t heap_get_min_key(heap_t* heap) { return heap->size == 0 ? -1 : heap_key_at(heap, 0); }

inline void* heap_peek_min_data(const heap_t* heap) {
  return heap->words != nullptr ? event_record_by_number(static_cast<uint32_t>(heap->words[1] & HEAP_NUMBER_MASK))
                                : heap->data[1];
}

// The sink's first pass is where a run spends most of its time, and what it waits for is the
// chain from one level's loads to the next level's: a load, the OR and the compare whose carry
// is the choice, then the next addresses. On x86-64 it is written in assembly, two levels to
// a step where both levels are full: the grandchildren of the hole are one aligned group of
// four words, so they are loaded and compared (each pair's choice, the grandchild's index
// itself, in its own register) along with the children, and the child's carry then picks the
// pair's choice with a conditional move. That is one chain of loads for two levels. Below,
// single levels, in fewer instructions than the compiler's. The portable loop is what
// sanitizer builds and other machines take; both place every element alike: the same
// comparisons, made sooner. bench/ measures the difference.
#if defined(__x86_64__)
inline constexpr bool HEAP_SINK_IN_ASSEMBLY = !PLEXA_SANITIZED;
#else
inline constexpr bool HEAP_SINK_IN_ASSEMBLY = false;
#endif

// Two passes (heap_array.cc): the hole sinks to a leaf along the smaller children, then e
// climbs back while the key above it is not smaller. `size` words, the last at index size.
[[gnu::always_inline]] inline void heap_sink_packed(uint64_t* w, size_t size, uint64_t e) {
  size_t hole = 1;
  size_t child = 2;
  if constexpr (HEAP_SINK_IN_ASSEMBLY) {
#if defined(__x86_64__)
    if (size >= 7) {  // the root's grandchildren exist: 4 * hole + 3 <= size
      const size_t last_two_level_hole = (size - 3) / 4;
      uint64_t c, g, r, t1, t2, t3;
      asm("1:\n\t"
          "leaq (%[hole],%[hole]), %[c]\n\t"     // c = 2 * hole
          "leaq (,%[hole],4), %[g]\n\t"          // g, r: the grandchildren under each child
          "leaq 2(,%[hole],4), %[r]\n\t"
          "movq (%[w],%[c],8), %[t1]\n\t"        // t1, t2, t3: the left words | HEAP_NUMBER_MASK
          "orq %[mask], %[t1]\n\t"
          "movq (%[w],%[g],8), %[t2]\n\t"
          "orq %[mask], %[t2]\n\t"
          "movq (%[w],%[r],8), %[t3]\n\t"
          "orq %[mask], %[t3]\n\t"
          "cmpq %[t2], 8(%[w],%[g],8)\n\t"       // g: the choice under the left child
          "adcq $0, %[g]\n\t"
          "cmpq %[t3], 8(%[w],%[r],8)\n\t"       // r: the choice under the right child
          "adcq $0, %[r]\n\t"
          "cmpq %[t1], 8(%[w],%[c],8)\n\t"       // carry: w[c + 1] < t1, the right child
          "cmovcq %[r], %[g]\n\t"                // g: the grandchild under the chosen child
          "adcq $0, %[c]\n\t"                    // c: the chosen child
          "movq (%[w],%[c],8), %[t1]\n\t"        // w[hole] = w[c], w[c] = w[g]
          "movq %[t1], (%[w],%[hole],8)\n\t"
          "movq (%[w],%[g],8), %[t2]\n\t"
          "movq %[t2], (%[w],%[c],8)\n\t"
          "movq %[g], %[hole]\n\t"               // hole = g
          "cmpq %[last], %[hole]\n\t"            // while (4 * hole + 3 <= size)
          "jbe 1b"
          : [hole] "+r"(hole), [c] "=&r"(c), [g] "=&r"(g), [r] "=&r"(r), [t1] "=&r"(t1), [t2] "=&r"(t2),
            [t3] "=&r"(t3)
          : [w] "r"(w), [last] "r"(last_two_level_hole), [mask] "i"(HEAP_NUMBER_MASK)
          : "cc", "memory");
      child = 2 * hole;
    }
    if (child < size) {
      uint64_t t;
      asm("1:\n\t"
          "movq (%[w],%[child],8), %[t]\n\t"   // left = w[child] | HEAP_NUMBER_MASK
          "orq %[mask], %[t]\n\t"
          "cmpq %[t], 8(%[w],%[child],8)\n\t"  // carry: w[child + 1] < left
          "adcq $0, %[child]\n\t"              // child += carry
          "movq (%[w],%[child],8), %[t]\n\t"   // w[hole] = w[child]
          "movq %[t], (%[w],%[hole],8)\n\t"
          "movq %[child], %[hole]\n\t"         // hole = child
          "addq %[child], %[child]\n\t"        // child += child
          "cmpq %[size], %[child]\n\t"         // while (child < size)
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
  const uint64_t e_floor = e & ~HEAP_NUMBER_MASK;
  while (hole > 1) {
    const uint64_t above = w[hole / 2];
    if (above < e_floor) break;  // key(above) < key(e)
    w[hole] = above;
    hole /= 2;
  }
  w[hole] = e;
}

// Always inlined: a call of it would read as one without effects, and g++ 12 drops those.
[[gnu::always_inline]] inline void heap_prefetch_front(const heap_t* heap) {
  const uint64_t* w = heap->words;
  if (w == nullptr) return;
#pragma GCC unroll 7
  for (int j = 1; j < 8; j++) __builtin_prefetch(event_record_by_number(static_cast<uint32_t>(w[j] & HEAP_NUMBER_MASK)));
}

inline bool heap_insert_packed(heap_t* heap, void* data, int64_t key) {
  // The element packs when the data is a numbered record and the key fits (not negative,
  // below 2^44): both tests in one, on the bits that would not fit. A full heap and the wide
  // form are one test too, of packed_room.
  const uintptr_t offset = event_record_offset(data);
  const uint64_t misfit = (offset & event_record_misfit_bits) | (static_cast<uint64_t>(key) >> HEAP_KEY_BITS);
  const int size = heap->size;
  if (size >= heap->packed_room || misfit != 0) [[unlikely]] return false;
  uint64_t* w = heap->words;
  heap->size = size + 1;
  size_t j = static_cast<size_t>(size) + 1;
  const uint64_t e = static_cast<uint64_t>(key) << HEAP_NUMBER_BITS | offset / event_record_max;
  const uint64_t e_top = e | HEAP_NUMBER_MASK;
  while (j > 1) {
    const uint64_t above = w[j / 2];
    if (above < e_top) break;  // key(above) <= key(e): never past an equal key
    w[j] = above;
    j /= 2;
  }
  w[j] = e;
  return true;
}

inline void heap_insert(heap_t* heap, void* data, int64_t key) {
  if (!heap_insert_packed(heap, data, key)) [[unlikely]] heap_insert_rare(heap, data, key);
}

// In the packed form the root's word gives the key and the record at once.
[[gnu::always_inline]] inline void* heap_pop_min_data(heap_t* heap, int64_t* key) {
  if (heap->size == 0) return nullptr;
  uint64_t* w = heap->words;
  if (w == nullptr) [[unlikely]] return heap_pop_rare(heap, key);
  const uint64_t root = w[1];
  const size_t last = static_cast<size_t>(heap->size);
  heap->size -= 1;
  if (key != nullptr) *key = static_cast<int64_t>(root >> HEAP_NUMBER_BITS);
  if (last > 1) heap_sink_packed(w, last - 1, w[last]);
  return event_record_by_number(static_cast<uint32_t>(root & HEAP_NUMBER_MASK));
}
