// How a component's per-node variables are reached. A service declares its variables as one
// record, `Service$node_t`, and the function `Service$node(n)` that yields node n's record; the
// application defines that function, because it lays out each node's record of all the
// services it uses (one cache line a node for what a clock tick touches). Main thread only.
#pragma once

#include <cstddef>

// A per-node variable that still reads as an array of ZIRNODES elements: element n is field
// `Field` of the record that `Of(n)` yields. `Of` is resolved when the program is linked, and
// the optimised build inlines it, so TimerM$mState[n] costs what an array element does.
template <typename Node, Node& (*Of)(int), auto Field>
struct ZIR_node_array {
  auto& operator[](size_t n) const { return Of(static_cast<int>(n)).*Field; }
};
