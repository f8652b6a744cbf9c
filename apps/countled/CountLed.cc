// The node application's wiring that is not inline: the driver's control fan-out, the
// clock's fire event, the per-node reset and the packet entry points.
#include "apps/countled/CountLed.h"

result_t HPLClock$Clock$fire() { return TimerM$Clock$fire(); }

ZIR_MsgPtr Quil$UARTReceiveMsg$default$receive(ZIR_MsgPtr msg) { return msg; }
ZIR_MsgPtr Quil$RadioReceiveMsg$default$receive(ZIR_MsgPtr msg) { return msg; }

// TimerM comes first: its init programs the clock before the application starts a timer.
result_t Quil$StdControl$init() {
  const result_t r = TimerM$StdControl$init();
  return rcombine(r, CountLedM$StdControl$init());
}

result_t Quil$StdControl$start() {
  const result_t r = TimerM$StdControl$start();
  return rcombine(r, CountLedM$StdControl$start());
}

result_t Quil$StdControl$stop() {
  const result_t r = TimerM$StdControl$stop();
  return rcombine(r, CountLedM$StdControl$stop());
}

// The node's clockEvents entry is not component state and survives: the next setRate
// must still find the old event to invalidate it.
void __kolt_quil_initialise(int __kolt_mote) {
  CountLedM$s_counter[__kolt_mote] = 0;
  TimerM$mState[__kolt_mote] = 0;
  TimerM$mScale[__kolt_mote] = 0;
  TimerM$mInterval[__kolt_mote] = 0;
  TimerM$queue_head[__kolt_mote] = 0;
  TimerM$queue_tail[__kolt_mote] = 0;
  TimerM$queue_size[__kolt_mote] = 0;
  TimerM$queue[__kolt_mote] = {};
  TimerM$mTimerList[__kolt_mote] = {};
  HPLClock$mscale[__kolt_mote] = 0;
  LedsC$ledsOn[__kolt_mote] = 0;
}

ZIR_MsgPtr QUIL_received_uart(ZIR_MsgPtr packet) {
  packet->crc = 1;  // a packet handed to a node arrived whole
  return Quil$UARTReceiveMsg$receive(packet);
}

ZIR_MsgPtr QUIL_received_radio(ZIR_MsgPtr packet) {
  packet->crc = 1;
  return Quil$RadioReceiveMsg$receive(packet);
}

void* nmemset(void* to, int val, size_t n) {
  auto* bytes = static_cast<unsigned char*>(to);
  for (size_t i = 0; i < n; i++) bytes[i] = static_cast<unsigned char>(val);
  return to;
}
