// RadioPower: the node's radio as a MAC drives it.
//   command void power(bool on);      a radio that is off hears nothing and costs nothing; a frame
//                                     being received is dropped, and one that reaches it is lost to it
//   command bool busy();              a frame on the air reaches the node, or it sends one
//   command void timer(int slots);    `fired` in the middle of the bit slot `slots` slots after the
//                                     next slot boundary; a new start replaces a pending one
//   command void timerStop();
//   event void fired();
//   event void quiet();               no frame reaches the node any more (while it is on)
// A bit slot is one bit time on the air, ZIRH_RADIO_TICKS_PER_BIT ticks.
#pragma once

#include "types/zir_types.h"
