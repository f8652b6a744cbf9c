// The random waits of medium access, the same for every MAC: before its first listen a packet
// waits 1 to `first` bit times, drawn from rand(); after each listen that found the channel
// busy, from a window twice as long, up to 16 times the first. Drawn only when a packet is sent.
#pragma once

#include <cstdint>

#include "platform/pc/random.h"

inline constexpr int RadioBackoff$MAX_WINDOW_SHIFT = 4;

// The window after `tries` busy listens.
inline int RadioBackoff$window(int64_t first, int tries) {
  return static_cast<int>(first) << (tries < RadioBackoff$MAX_WINDOW_SHIFT ? tries : RadioBackoff$MAX_WINDOW_SHIFT);
}
// 1 to window bit times.
inline int RadioBackoff$draw(int window) { return 1 + zir_rand() % window; }
