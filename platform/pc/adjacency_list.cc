// The link pool: blocks of NUM_NODES_ALLOC links, one allocation each, handed out one
// link at a time and never given back, so a list walked without the lock stays valid.
#include "platform/pc/adjacency_list.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/pc/sanitized.h"
#include "types/dbg.h"

link_t* free_list;
int num_free_links;

namespace {
// A single cell of 1000 nodes takes 999,000 links, 32 MB, once every list has been read, and
// faulting that in pages of 4 KB was most of the start-up (bench/ W5). So the blocks are
// carved, one at a time as before, from
// arenas that ask for huge pages; their memory is only taken as the blocks are written. The
// first arena's first 2 MB keep small pages, so that a run of a few nodes does not take a
// whole huge page for a few links. An arena that cannot be mapped leaves the blocks to
// malloc, and so do sanitizer builds, which then see every block as an allocation of its own.
constexpr size_t link_arena_bytes = size_t{32} << 20;
constexpr size_t huge_page_bytes = size_t{2} << 20;
constexpr size_t link_block_bytes = NUM_NODES_ALLOC * sizeof(link_t);

char* arena_next;  // the next block's place in the current arena
char* arena_end;
bool arena_mapped;  // an arena was mapped before

// A new arena aligned to a huge page, or false.
bool map_link_arena() {
  const size_t reserved = link_arena_bytes + huge_page_bytes;
  void* p = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  arena_next = reinterpret_cast<char*>(aligned);
  arena_end = arena_next + link_arena_bytes;
  const size_t small = arena_mapped ? 0 : huge_page_bytes;
  arena_mapped = true;
  (void)madvise(arena_next + small, link_arena_bytes - small, MADV_HUGEPAGE);  // a hint: small pages still work
  return true;
}

void* allocate_link_block() {
  if (PLEXA_SANITIZED) return std::malloc(link_block_bytes);
  if (static_cast<size_t>(arena_end - arena_next) < link_block_bytes && !map_link_arena()) {
    return std::malloc(link_block_bytes);
  }
  void* block = arena_next;
  arena_next += link_block_bytes;
  return block;
}
}  // namespace

// One block chained in array order, its last link continuing into `rest`.
// Null when the memory is not there; the pool is then left as it was.
static link_t* new_link_block(link_t* rest) {
  // Not zeroed: allocate_link and its callers write every field of a link they hand out.
  auto* block = static_cast<link_t*>(allocate_link_block());
  if (block == nullptr) return nullptr;
  for (int i = 0; i + 1 < NUM_NODES_ALLOC; i++) block[i].next_link = &block[i + 1];
  block[NUM_NODES_ALLOC - 1].next_link = rest;
  return block;
}

int adjacency_list_init() {
  // The earlier pool is dropped, not freed: nothing is ever freed.
  free_list = new_link_block(nullptr);
  num_free_links = free_list != nullptr ? NUM_NODES_ALLOC : 0;
  return 1;
}

bool adjacency_list_refill() {
  link_t* block = new_link_block(free_list);
  if (block == nullptr) {
    // Not for a node: printed without a prefix, and never forwarded, because the
    // callers hold radioConnectivityLock and forwarding may wait for a front end.
    dbg_clear(DBG_SIM | DBG_ERROR, "ERROR: Unable to allocate radio links.\n");
    return false;
  }
  free_list = block;
  num_free_links += NUM_NODES_ALLOC;
  return true;
}
