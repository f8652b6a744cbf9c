// What a node's debug messages say about its LEDs and its counter: the LED service's
// "LEDS: ..." messages (DBG led, boot) and the counter's "timer fired" (DBG usr1).
#pragma once

#include <cstdint>
#include <string>

namespace ctl {

enum Signal { GREEN = 0, RED = 1, YELLOW = 2, COUNTER = 3 };
inline constexpr const char* SIGNAL_NAMES[] = {"green", "red", "yellow", "counter"};

struct Change {
  Signal signal;
  int64_t value;  // 0 or 1 for a LED
};

// The changes that one message makes; 0 for a message that says nothing about them.
// "LEDS: initialized." is printed as a node starts: its LEDs go off and, right after, its
// counter starts again from 0.
int changesOf(const std::string& text, Change out[4]);

// A node's state as its messages have told it so far; -1 where nothing was said yet.
struct NodeState {
  int64_t value[4] = {-1, -1, -1, -1};  // by Signal
};

}  // namespace ctl
