// The global simulation state: time, node count, current node, per-node bookkeeping,
// the event queue and the three model tables. Owned by the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "client/plexa/wire.h"  // ZIRNODES and TICKS_PER_SECOND, which front ends share
#include "platform/pc/event_queue.h"
#include "platform/pc/hardware.h"

inline constexpr int DEFAULT_EEPROM_SIZE = 524288;
inline constexpr uint8_t ZIR_DEFAULT_AM_GROUP = 51;

struct rfm_model;
struct adc_model;
struct spatial_model;

// A node count or number as the state record holds it: 16 bits signed while every node
// number fits, 32 in a build whose limit goes past 32767.
using zir_node_int_t = std::conditional_t<ZIRNODES <= 32767, int16_t, int32_t>;

struct ZIR_node_state_t {
  int64_t time;  // boot time until the node boots, then when it was last switched on or off
};

struct ZIR_state_t {
  // Written only by the main thread; the link threads read these two (relaxed) for the
  // time and node of their messages and commands.
  std::atomic<int64_t> zir_time;
  int32_t radio_kb_rate;
  zir_node_int_t num_nodes;
  std::atomic<zir_node_int_t> current_node;
  std::array<ZIR_node_state_t, ZIRNODES> node_state;
  event_queue_t queue;
  rfm_model* rfm;
  adc_model* adc;
  spatial_model* space;
  std::array<bool, ZIRNODES> moteOn;  // set and cleared only by quil_start_mote / quil_stop_mote
};

extern ZIR_state_t zir_state;
extern uint16_t ZIR_LOCAL_ADDRESS;  // 1 until a node is made current. Main thread only.
extern uint8_t ZIR_AM_GROUP;

inline int64_t zir_now() { return zir_state.zir_time.load(std::memory_order_relaxed); }
inline void zir_set_time(int64_t t) { zir_state.zir_time.store(t, std::memory_order_relaxed); }
// The node whose code runs: every component's per-node state is this node's element.
inline int zir_current_node() { return zir_state.current_node.load(std::memory_order_relaxed); }
inline void zir_set_current_node(zir_node_int_t n) {
  zir_state.current_node.store(n, std::memory_order_relaxed);
}
// The executing node's address, set in the atomic section that node code expects around it.
inline void zir_set_local_address(uint16_t address) {
  __kolt_atomic_t atomic = __kolt_atomic_start();
  ZIR_LOCAL_ADDRESS = address;
  __kolt_atomic_end(atomic);
}
// Makes node n current, and so every component variable its own (they are indexed by
// current_node), then gives it its address.
inline void zir_make_current(uint16_t n) {
  zir_set_current_node(static_cast<zir_node_int_t>(n));
  zir_set_local_address(n);
}

void zir_state_model_init();
