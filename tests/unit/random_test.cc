#include "platform/pc/random.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

// The C library's own rand() and srand(), past the simulator's definitions of both.
struct libc_rand_t {
  int (*rand)();
  void (*srand)(unsigned);
};

libc_rand_t libc_rand() {
  libc_rand_t c{reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "rand")),
                reinterpret_cast<void (*)(unsigned)>(dlsym(RTLD_NEXT, "srand"))};
  EXPECT_NE(c.rand, nullptr);
  EXPECT_NE(c.srand, nullptr);
  EXPECT_NE(reinterpret_cast<void*>(c.rand), reinterpret_cast<void*>(&::rand)) << "found the simulator's own";
  return c;
}

constexpr int LONG_RUN = 10'000'000;

// The first draw that differs, or -1.
int first_difference(const libc_rand_t& c, int draws) {
  for (int i = 0; i < draws; i++) {
    if (zir_rand() != c.rand()) return i;
  }
  return -1;
}

// ctest runs each test in a process of its own: here nothing has drawn yet, and neither
// generator has been seeded.
TEST(RandomStream, UnseededIsTheCLibrarysStream) {
  ASSERT_EQ(zir_rand_draws(), 0u) << "run this test in a process of its own";
  const libc_rand_t c = libc_rand();
  ASSERT_NE(c.rand, nullptr);
  EXPECT_EQ(first_difference(c, LONG_RUN), -1);
  EXPECT_EQ(zir_rand_draws(), static_cast<uint64_t>(LONG_RUN));
}

TEST(RandomStream, SeededIsTheCLibrarysStream) {
  const libc_rand_t c = libc_rand();
  ASSERT_NE(c.srand, nullptr);
  // 0 counts as 1; seeds from 2^31 up are negative in the seeding's 32-bit arithmetic.
  const struct {
    unsigned seed;
    int draws;
  } cases[] = {
      {1, LONG_RUN}, {42, LONG_RUN}, {2147483648u, LONG_RUN}, {4294967295u, LONG_RUN},
      {0, 100'000},  {2, 100'000},   {127773, 100'000},       {2147483647u, 100'000},
      {2836, 100'000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.seed);
    zir_srand(k.seed);
    c.srand(k.seed);
    EXPECT_EQ(first_difference(c, k.draws), -1);
  }
}

// std::rand() and std::srand() are the simulator's, on the same stream as its own draws, and
// the draws of a run continue it exactly, across the end of a block.
TEST(RandomStream, EveryEntryPointDrawsFromTheOneStream) {
  const libc_rand_t c = libc_rand();
  ASSERT_NE(c.srand, nullptr);
  std::srand(7);
  c.srand(7);
  const uint64_t before = zir_rand_draws();
  for (int i = 0; i < 3000; i++) ASSERT_EQ(i % 2 == 0 ? std::rand() : zir_rand(), c.rand()) << i;
  {
    zir_rand_run run;
    for (int i = 0; i < ZIR_RAND_BLOCK + 10; i++) ASSERT_EQ(run.next(), c.rand()) << i;
  }
  for (int i = 0; i < 10; i++) ASSERT_EQ(zir_rand(), c.rand()) << i;
  EXPECT_EQ(zir_rand_draws() - before, 3000u + ZIR_RAND_BLOCK + 20u);
}

TEST(RandomStream, DrawsAreCountedAcrossSeeds) {
  const uint64_t before = zir_rand_draws();
  for (int i = 0; i < 10; i++) zir_rand();
  zir_srand(3);
  for (int i = 0; i < ZIR_RAND_BLOCK + 5; i++) zir_rand();
  std::srand(3);
  EXPECT_EQ(zir_rand_draws() - before, 10u + ZIR_RAND_BLOCK + 5u);
}

// The simulator's link threads never draw; where assertions are compiled in, one that does
// stops the run.
TEST(RandomStreamDeathTest, ALinkThreadThatDrawsAborts) {
  EXPECT_DEBUG_DEATH(
      {
        std::thread link([] {
          zir_rand_forbid_thread();
          zir_rand();
        });
        link.join();
      },
      "a link thread draws");
}

}  // namespace
