// Event records, their cleanups, and the record allocator.
#include "platform/pc/events.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>  // the compiler's; its poisoning is a no-op without ASan
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/pc/quil_state.h"
#include "types/dbg.h"

void event_cleanup(event_t* fevent) { fevent->cleanup(fevent); }

void event_default_cleanup(event_t* event) { event_record_free(event->data); }

// Every clock tick allocates an event and frees an invalidated one, so records are recycled
// through per-thread lists of fixed-size blocks instead of the general heap. Each event still
// has a block of its own (a clock tick's data record shares its event's block: one cache line
// where the pair would take two). The blocks are carved from one reserved region (address
// space only: a page costs memory once a record is first put there), so that the heap can
// hold a record's number instead of a pointer. Sanitizer builds never reuse a block, and
// poison a released one, so that a use after release is still caught.
namespace {
// Reserved before main, so it is in place before any thread allocates.
char* reserve_region() {
  void* p = mmap(nullptr, event_record_region_bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}
}  // namespace

char* const event_record_region = reserve_region();
constinit thread_local event_free_list_t event_free_list;

namespace {
std::atomic<size_t> region_blocks_used;

// Records allocated on one thread and freed on another (every queued command: the command
// thread allocates, the main thread frees) would pile up in the freeing thread's list
// without end. Past event_free_list_max, a thread hands its released blocks to this list.
// Lock order: see platform/pc/locks.h.
pthread_mutex_t shared_lock = PTHREAD_MUTEX_INITIALIZER;
event_free_block* shared_blocks;  // guarded by shared_lock
std::atomic<int> shared_count;    // written under shared_lock; read without it as a hint

[[gnu::noinline]] void* take_shared_or_new() {
  if (!PLEXA_SANITIZED && shared_count.load(std::memory_order_relaxed) > 0) {
    pthread_mutex_lock(&shared_lock);
    event_free_block* b = shared_blocks;
    if (b != nullptr) {
      shared_blocks = b->next;
      shared_count.fetch_sub(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&shared_lock);
    if (b != nullptr) return b;
  }
  if (event_record_region != nullptr) {
    size_t n = region_blocks_used.fetch_add(1, std::memory_order_relaxed);
    if (n < event_record_reserved_number) return event_record_by_number(static_cast<uint32_t>(n));
  }
  return std::aligned_alloc(event_record_max, event_record_max);
}

[[gnu::noinline]] void give_shared_or_free(void* record) {
  if (!event_record_numbered(record)) {
    std::free(record);
    return;
  }
  if (PLEXA_SANITIZED) {
    ASAN_POISON_MEMORY_REGION(record, event_record_max);
    return;
  }
  auto* b = static_cast<event_free_block*>(record);
  pthread_mutex_lock(&shared_lock);
  b->next = shared_blocks;
  shared_blocks = b;
  shared_count.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&shared_lock);
}

bool owns_block(const void* record) {
  return (reinterpret_cast<uintptr_t>(record) & (event_record_max - 1)) == 0;
}
}  // namespace

void* event_record_alloc_unzeroed(size_t size) {
  if (size > event_record_max) std::abort();  // every record takes one block of that size
  if (void* r = event_record_take_recycled()) return r;
  return take_shared_or_new();
}

void* event_record_alloc(size_t size) {
  void* r = event_record_alloc_unzeroed(size);
  std::memset(r, 0, event_record_max);
  return r;
}

void* event_record_beside(event_t* event, size_t size) {
  if (sizeof(event_t) + size > event_record_max) std::abort();
  return reinterpret_cast<char*>(event) + sizeof(event_t);
}

event_t* event_node_alloc(int64_t time, void (*handle)(event_t* event, ZIR_state_t* state), size_t size) {
  event_t* event = event_alloc();
  event->time = time;
  event->mote = zir_current_node();
  event->force = 1;
  event->data = size == 0 ? nullptr : event_record_beside(event, size);
  event->handle = handle;
  event->cleanup = event_total_cleanup;
  return event;
}

void event_record_free(void* record) {
  if (record == nullptr || !owns_block(record)) return;
  if (!event_record_keep_recycled(record)) give_shared_or_free(record);
}

namespace {
[[gnu::noinline]] void total_cleanup_traced(event_t* event) {
  void* data = event->data;
  event_record_free(data);
  dbg(DBG_MEM, "freeing event data: 0x%lx\n", reinterpret_cast<uintptr_t>(data));
  event->data = nullptr;
  event_record_free(event);
  dbg(DBG_MEM, "freeing event: 0x%lx\n", reinterpret_cast<uintptr_t>(event));
}
}  // namespace

// Run for every discarded clock tick. Its data lives inside its block, so unless memory is
// traced the cleanup only puts the block back.
void event_total_cleanup(event_t* event) {
  void* data = event->data;
  if (dbg_active(DBG_MEM) || (data != nullptr && owns_block(data))) [[unlikely]] return total_cleanup_traced(event);
  event->data = nullptr;
  if (!event_record_keep_recycled(event)) give_shared_or_free(event);
}
