// The node record an application composes: one struct per node of the parts of every
// service it uses and its own, reset whole when the node starts. Main thread only.
//
// An application names its parts once, `zir_node_records_t<TimerM$node_t, HPLClock$node_t,
// ..., App$node_t> App$nodes;`, defines each service's accessor on it
// (`TimerM$node_t& TimerM$node(int n) { return App$nodes.part<TimerM$node_t>(n); }`) and its
// reset as `App$nodes.reset(__kolt_mote)`. A part added to the list is then reset with the
// others without being named again, and the radio stack's own arrays are reset in every
// program that has it.
#pragma once

#include <array>
#include <cstring>
#include <type_traits>

#include "platform/pc/hpl.h"
#include "platform/pc/quil_state.h"

// Every part but the clock's, each a base, so that a part is found by its type and zeroing
// the whole zeroes every one. A part listed twice does not compile.
template <typename... Parts>
struct zir_node_parts_t : Parts... {};

// The clock's part first and then the others in the order given, so that what a clock tick
// touches (the clock, the timer service and HPLClock, listed first) shares a cache line
// however large the application's own parts are.
template <typename... Parts>
struct alignas(64) zir_node_record_t {
  ZIRH_clock_node_t clock;  // survives a reset: the next setRate must still find the old event
  zir_node_parts_t<Parts...> parts;
};

// The radio stack keeps its nodes' state in arrays of its own. Weak: a program without a
// radio does not pull the stack in for its reset, and finds it null.
[[gnu::weak]] void RadioC$initialise(int __kolt_mote);

template <typename... Parts>
struct zir_node_records_t {
  std::array<zir_node_record_t<Parts...>, ZIRNODES> nodes;

  // Node n's part, addressed as the record's start plus the part's offset rather than as a
  // member: g++ then keeps one base address for every part a clock tick touches, where the
  // member made it load a second one in TimerM$HandleFire.
  template <typename Part>
  Part& part(int n) {
    auto* first = reinterpret_cast<unsigned char*>(&nodes[0]);
    const auto offset = reinterpret_cast<unsigned char*>(static_cast<Part*>(&nodes[0].parts)) - first;
    return *reinterpret_cast<Part*>(reinterpret_cast<unsigned char*>(&nodes[n]) + offset);
  }
  ZIRH_clock_node_t& clock(int n) { return nodes[n].clock; }
  // Every part of node n back to all-zero bytes, the clock's aside, and so every component
  // variable of the node.
  void reset(int n) {
    static_assert(std::is_trivially_copyable_v<zir_node_parts_t<Parts...>>, "a part is plain data");
    std::memset(&nodes[n].parts, 0, sizeof nodes[n].parts);
    if (RadioC$initialise != nullptr) RadioC$initialise(n);
  }
};
