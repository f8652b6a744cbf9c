// The run's random stream, and rand() and srand() on it in place of the C library's: with one
// stream for the simulator and its applications, a run repeats byte for byte.
#include "platform/pc/random.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace {
inline constexpr int END = ZIR_RAND_LAG + ZIR_RAND_BLOCK;
inline constexpr int SHORT_LAG = 3;
inline constexpr int SEEDED = 344;  // r[344] is the first value drawn after a seed

// The short lag's three values ride in registers: read back from memory, a value just
// stored would stall its load (a vectorised loop straddles two earlier stores).
constexpr void make_block(zir_rand_t& s) {
  static_assert(ZIR_RAND_BLOCK % SHORT_LAG == 1);
  uint32_t a = s.r[ZIR_RAND_LAG - 3], b = s.r[ZIR_RAND_LAG - 2], c = s.r[ZIR_RAND_LAG - 1];
  int i = ZIR_RAND_LAG;
  for (; i + SHORT_LAG <= END; i += SHORT_LAG) {
    s.r[i] = a += s.r[i - ZIR_RAND_LAG];
    s.r[i + 1] = b += s.r[i + 1 - ZIR_RAND_LAG];
    s.r[i + 2] = c += s.r[i + 2 - ZIR_RAND_LAG];
  }
  s.r[i] = a + s.r[i - ZIR_RAND_LAG];
  s.next = ZIR_RAND_LAG;
}

// r[0] is the seed; r[1..30] follow by 16807 * r mod (2^31 - 1), computed in 32 bits as
// Schrage's method does it (a seed above 2^31 is negative there, and so stays its own);
// r[31..33] repeat r[0..2]; the feedback runs from r[34], and r[0..343] are never drawn.
constexpr void seed_into(zir_rand_t& s, unsigned seed) {
  uint32_t r[SEEDED];
  int32_t word = static_cast<int32_t>(seed == 0 ? 1 : seed);
  r[0] = static_cast<uint32_t>(word);
  for (int i = 1; i < ZIR_RAND_LAG; i++) {
    const int32_t hi = word / 127773;
    const int32_t lo = word % 127773;
    word = 16807 * lo - 2836 * hi;
    if (word < 0) word += 2147483647;
    r[i] = static_cast<uint32_t>(word);
  }
  for (int i = ZIR_RAND_LAG; i < ZIR_RAND_LAG + SHORT_LAG; i++) r[i] = r[i - ZIR_RAND_LAG];
  for (int i = ZIR_RAND_LAG + SHORT_LAG; i < SEEDED; i++) r[i] = r[i - ZIR_RAND_LAG] + r[i - SHORT_LAG];
  for (int i = 0; i < ZIR_RAND_LAG; i++) s.r[i] = r[SEEDED - ZIR_RAND_LAG + i];
  make_block(s);
}

constexpr zir_rand_t unseeded() {
  zir_rand_t s{};
  seed_into(s, 1);  // the C library's state before any srand
  return s;
}

thread_local bool forbidden;
}  // namespace

constinit zir_rand_t zir_rand_state = unseeded();

void zir_rand_refill() {
  zir_rand_state.drawn += ZIR_RAND_BLOCK;
  std::memcpy(zir_rand_state.r, zir_rand_state.r + ZIR_RAND_BLOCK, sizeof(uint32_t) * ZIR_RAND_LAG);
  make_block(zir_rand_state);
}

void zir_srand(unsigned seed) {
#ifndef NDEBUG
  zir_rand_check_thread();
#endif
  zir_rand_state.drawn += static_cast<uint64_t>(zir_rand_state.next - ZIR_RAND_LAG);
  seed_into(zir_rand_state, seed);
}

uint64_t zir_rand_draws() {
  return zir_rand_state.drawn + static_cast<uint64_t>(zir_rand_state.next - ZIR_RAND_LAG);
}

void zir_rand_forbid_thread() { forbidden = true; }

void zir_rand_check_thread() { assert(!forbidden && "a link thread draws from the run's random stream"); }

// std::rand() and std::srand() of the simulator and of every application linked with it.
extern "C" int rand() noexcept { return zir_rand(); }
extern "C" void srand(unsigned seed) noexcept { zir_srand(seed); }
