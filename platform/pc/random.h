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

// Draws in a loop that also stores through other pointers: the stream's place stays in a
// register rather than being reloaded after every store, and goes back when the run ends.
// No other draw may come while one is open.
class zir_rand_run {
 public:
  zir_rand_run() : next_(zir_rand_state.next) {
#ifndef NDEBUG
    zir_rand_check_thread();
#endif
  }
  ~zir_rand_run() { zir_rand_state.next = next_; }
  zir_rand_run(const zir_rand_run&) = delete;
  zir_rand_run& operator=(const zir_rand_run&) = delete;

  int next() {
    if (next_ == ZIR_RAND_LAG + ZIR_RAND_BLOCK) [[unlikely]] {
      zir_rand_state.next = next_;
      zir_rand_refill();
      next_ = zir_rand_state.next;
    }
    return static_cast<int>(zir_rand_state.r[next_++] >> 1);
  }

 private:
  int32_t next_;
};
