// The run's one stream of random numbers: the C library's rand() sequence, draw for draw, made
// here without its lock. Simulation thread only: the link threads never draw (asserted).
//
// The sequence is the additive feedback generator r[i] = r[i-31] + r[i-3] (mod 2^32) over a
// state seeded by 16807 * r (mod 2^31 - 1); a draw is r >> 1. Values are made a block at a
// time, so a draw is a load and a compare. The simulator also defines rand() and srand()
// (random.cc) on this stream, so an application's std::rand() draws from it in program order.
#pragma once

#include <cstdint>

inline constexpr int ZIR_RAND_LAG = 31;      // the longer lag; the shorter one is 3
inline constexpr int ZIR_RAND_BLOCK = 4096;  // values made per refill

struct zir_rand_t {
  int32_t next;           // index in r of the next draw; a refill is due at its end
  uint64_t drawn;         // draws before those of the current block
  uint32_t r[ZIR_RAND_LAG + ZIR_RAND_BLOCK];  // the previous block's last 31 values, then the block
};

extern zir_rand_t zir_rand_state;

void zir_rand_refill();
void zir_rand_check_thread();  // aborts in a link thread; only where assertions are compiled in

// 0 to RAND_MAX, as rand() would give next.
inline int zir_rand() {
#ifndef NDEBUG
  zir_rand_check_thread();
#endif
  if (zir_rand_state.next == ZIR_RAND_LAG + ZIR_RAND_BLOCK) [[unlikely]] zir_rand_refill();
  return static_cast<int>(zir_rand_state.r[zir_rand_state.next++] >> 1);
}

// srand(seed): the stream as the C library starts it from that seed (0 counts as 1).
void zir_srand(unsigned seed);
// Draws since the process started, across seeds; for the benchmarks.
extern "C" uint64_t zir_rand_draws();
// Called first in every thread the simulator starts for its links: from then on a draw in
// that thread is a fault.
void zir_rand_forbid_thread();
