// The platform clock of every node: one live clock-tick event per node, re-inserted one
// interval later each time it comes due; reprogramming leaves the old event to die in the queue.
#include "platform/pc/hpl.h"

#include <cstdint>

#include "platform/pc/HPLClock.h"
#include "platform/pc/event_queue.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/hardware.h"
#include "types/dbg.h"

// The clock path's messages, each a cold function of its own: they print only in their modes.
namespace {
[[gnu::cold, gnu::noinline]] void note_clock_initialized(int n, int64_t ticks) {
  dbg(DBG_BOOT, "Clock initialized for mote %i to %lli ticks.\n", n, static_cast<long long>(ticks));
}

[[gnu::cold, gnu::noinline]] void note_tick_event(const event_t* event) {
  dbg(DBG_MEM, "malloc clock tick event: 0x%lx.\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(event)));
}

[[gnu::cold, gnu::noinline]] void note_tick_data(const void* data) {
  dbg(DBG_MEM, "malloc data entry for clock event: 0x%lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)));
}

[[gnu::cold, gnu::noinline]] void note_tick_handled(const event_t* event, const clock_tick_data_t* data) {
  char timeBuf[1024];
  printTime(timeBuf, sizeof timeBuf);
  dbg(DBG_CLOCK, "CLOCK: event handled for mote %i at %s with interval of %i.\n", event->mote, timeBuf,
      data->interval);
}

// event_clocktick_create without its message.
inline void fill_clock_tick(event_t* event, int mote, int64_t eventTime, int interval) {
  // Every field below is written, and neither struct has padding.
  static_assert(sizeof(clock_tick_data_t) == 3 * sizeof(int32_t));
  static_assert(sizeof(event_t) == 2 * sizeof(int64_t) + 3 * sizeof(void*));
  auto* data = static_cast<clock_tick_data_t*>(event_record_beside(event, sizeof(clock_tick_data_t)));
  data->interval = interval;
  data->mote = mote;
  data->valid = 1;

  event->mote = mote;
  event->force = 0;  // a node that is off hears no clock: the queue drops the event
  event->data = data;
  event->time = eventTime + interval;
  event->handle = event_clocktick_handle;
  event->cleanup = event_total_cleanup;
}

// The end of a programming that allocates or prints: what ZIRH_clock_set_rate does after
// computing ticks, when DBG_BOOT or DBG_MEM is on or no recycled record is at hand.
[[gnu::noinline]] void start_clock_chain(int n, int64_t ticks) {
  if (dbg_active(DBG_BOOT)) note_clock_initialized(n, ticks);
  // event_clocktick_create writes every field, so the record is not zeroed first.
  event_t* event = static_cast<event_t*>(event_record_alloc_unzeroed(sizeof(event_t)));
  if (dbg_active(DBG_MEM)) note_tick_event(event);
  event_clocktick_create(event, n, zir_now(), static_cast<int>(ticks));
  clockEvents[n] = event;
  queue_insert_event(&zir_state.queue, event);
}
}  // namespace

// Runs after every clock interrupt. The quiet case with a released record at hand is done
// here, the rest in start_clock_chain; sending every case there costs 2.1 M more on 106 M
// instructions for DBG= plexa -t=30 1000 (callgrind).
void ZIRH_clock_set_rate(int interval, int scale) {
  const int n = zir_current_node();
  // The old event stays queued: removing it would cost a heap search, and marking it
  // is enough for its handler to drop it when it comes due.
  if (clockEvents[n] != nullptr) event_clocktick_invalidate(clockEvents[n]);

  const uint8_t counts = static_cast<uint8_t>(interval);
  const uint8_t rate = static_cast<uint8_t>(scale);
  // A scale past the table has no rate: the clock is treated as stopped, like scale 0.
  const int32_t per_count = rate < clockScales.size() ? clockScales[rate] : 0;
  const int64_t ticks = int32_t{counts} * per_count;
  if (ticks <= 0) {
    clockEvents[n] = nullptr;
    return;
  }
  if (dbg_active(DBG_BOOT | DBG_MEM)) [[unlikely]] return start_clock_chain(n, ticks);
  auto* event = static_cast<event_t*>(event_record_take_recycled());
  if (event == nullptr) [[unlikely]] return start_clock_chain(n, ticks);
  fill_clock_tick(event, n, zir_now(), static_cast<int>(ticks));  // DBG_MEM is off: no message
  // Recorded before the insertion, which never looks at it.
  clockEvents[n] = event;
  queue_insert_event(&zir_state.queue, event);
}

void event_clocktick_create(event_t* event, int mote, int64_t eventTime, int interval) {
  if (dbg_active(DBG_MEM)) note_tick_data(event_record_beside(event, sizeof(clock_tick_data_t)));
  fill_clock_tick(event, mote, eventTime, interval);
}

void event_clocktick_invalidate(event_t* event) {
  static_cast<clock_tick_data_t*>(event->data)->valid = 0;
}

namespace {
[[gnu::noinline]] void reinsert_and_interrupt(event_t* event, ZIR_state_t* state) {
  queue_insert_event(&state->queue, event);
  SIG_OUTPUT_COMPARE2_interrupt();
}

// The handler's work after setting the address, with every message it may print.
[[gnu::noinline]] void clocktick_handle_traced(event_t* event, ZIR_state_t* state) {
  auto* data = static_cast<clock_tick_data_t*>(event->data);
  if (ZIR_LOCAL_ADDRESS != event->mote) {
    dbg(DBG_ERROR, "ERROR in clock tick event handler! Things are probably ver bad....\n");
  }

  if (data->valid == 0) {
    dbg(DBG_CLOCK, "CLOCK: invalid event discarded.\n");
    event_cleanup(event);  // event_total_cleanup: the data record and the event go back
    return;
  }

  if (dbg_active(DBG_CLOCK)) note_tick_handled(event, data);

  // Re-inserted before the interrupt runs, so that a reprogramming from the interrupt or
  // from a task it posts finds this very record in clockEvents and invalidates it.
  event->time += data->interval;
  reinsert_and_interrupt(event, state);
}
}  // namespace

// Half of all events come here. The quiet path is written out apart from
// clocktick_handle_traced, which does the same work with every message; taking that one for
// every tick costs 4.2 M more on 106 M instructions for DBG= plexa -t=30 1000 (callgrind).
void event_clocktick_handle(event_t* event, ZIR_state_t* state) {
  auto* data = static_cast<clock_tick_data_t*>(event->data);
  zir_set_local_address(static_cast<uint16_t>(event->mote));
  if (ZIR_LOCAL_ADDRESS != event->mote || dbg_active(DBG_CLOCK)) [[unlikely]] {
    return clocktick_handle_traced(event, state);
  }
  if (data->valid == 0) {
    // Its node's live event has the same time and comes next: in a large network, warm the
    // node's record for it. Up to 1000 nodes every record stays in the cache.
    if constexpr (ZIRNODES > 1000) __builtin_prefetch(&clockEvents[static_cast<size_t>(event->mote)]);
    return event_cleanup(event);  // event_total_cleanup
  }
  event->time += data->interval;
  if (!queue_insert_event_inline(&state->queue, event)) [[unlikely]] return reinsert_and_interrupt(event, state);
  SIG_OUTPUT_COMPARE2_interrupt();
}

void SIG_OUTPUT_COMPARE2_interrupt() { (void)HPLClock$Clock$fire(); }
