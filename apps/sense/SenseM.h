// The sensing application: every node samples an ADC port and sends each reading toward
// node 0 through the collection module (CollectM), and node 0 writes each one that reaches
// it to its serial port. Per-node state, main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "apps/sense/CollectM.h"
#include "interfaces/StdControl.h"
#include "types/zir_types.h"

inline constexpr uint8_t SenseM$ADC_PORT = 1;

// One repeating timer of 1/16 s (64 clock counts of 1/1024 s) drives the sampling and the
// collection module.
inline constexpr uint32_t SenseM$TICK_COUNTS = 64;
inline constexpr uint32_t SenseM$SAMPLE_TICKS = 160;  // 10 s between readings, give or take
extern uint32_t SenseM$sampleTicks;  // the run's, SAMPLE_TICKS unless the application says otherwise
inline constexpr uint32_t SenseM$JITTER = 8;          // ... -4 to +3 ticks, drawn each time
inline constexpr int SenseM$SERIAL_QUEUE = 8;
// A reading's latency is known while its origin has taken fewer readings since than this.
inline constexpr int SenseM$SAMPLED_KEPT = 256;

// The packet type on the serial port.
inline constexpr uint8_t SenseM$READING_TYPE = 23;  // origin u16, seq u16, reading u16, hops u8

struct SenseM$node_t {
  uint32_t now;          // ticks since the node started
  uint32_t nextSample;
  bool uartBusy;         // the serial port holds `serial`
  bool green;            // the green LED, which blinks with the traffic
  uint8_t serialHead, serialSize;
  std::array<CollectM$reading_t, SenseM$SERIAL_QUEUE> serialOut;  // the sink's readings to write out
  ZIR_Msg serial;
};

SenseM$node_t& SenseM$node(int n);

void SenseM$Figures$declare();
result_t SenseM$StdControl$init();
result_t SenseM$StdControl$start();
result_t SenseM$StdControl$stop();
inline constexpr std_control_t SenseM$StdControl = {SenseM$StdControl$init, SenseM$StdControl$start,
                                                  SenseM$StdControl$stop};
result_t SenseM$Timer$fired();
result_t SenseM$UARTSend$sendDone(ZIR_MsgPtr msg, result_t success);
result_t SenseM$ADC$dataReady(uint8_t port, uint16_t data);
// What the collection module signals.
bool SenseM$Collect$arrived(const CollectM$reading_t& r);
void SenseM$Collect$forwarded();
void SenseM$Collect$route(bool has);
