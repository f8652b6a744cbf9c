// The template application: every second it samples ADC port 1, shows the reading's low
// three bits on the LEDs, reports the reading and its count to the serial port and
// broadcasts them by radio to the nodes in range. A packet that reaches the node (by radio
// or serial port) shows its first byte on the LEDs instead.
// Like every component it never names a node: it runs as the current one.
#include <cstring>

#include "Template.h"
#include "interfaces/Timer.h"
#include "platform/pc/results.h"
#include "types/dbg.h"

inline constexpr uint8_t TemplateM$PORT = 1;           // the ADC port sampled
inline constexpr uint32_t TemplateM$PERIOD = 1000;     // clock counts, about a second
inline constexpr uint8_t TemplateM$REPORT_LENGTH = 4;  // reading and count, two bytes each

// A figure of each node, declared once by name; PLEXA_RESULTS=FILE writes it into FILE.
static results_count_t TemplateM$readings;

void TemplateM$Figures$declare() { TemplateM$readings = results_declare_count("Template", "readings"); }

// This node's part of the application's record.
static TemplateM$node_t& TemplateM$self() {
  return TemplateM$node(zir_current_node());
}

// Bit 0 of the value on green, bit 1 on red, bit 2 on yellow, as the counter does.
static void TemplateM$show(int value) {
  (void)(value & 1 ? TemplateM$Leds::greenOn() : TemplateM$Leds::greenOff());
  (void)(value & 2 ? TemplateM$Leds::redOn() : TemplateM$Leds::redOff());
  (void)(value & 4 ? TemplateM$Leds::yellowOn() : TemplateM$Leds::yellowOff());
}

// The reading and the count, little-endian like every payload.
static void TemplateM$fill(ZIR_Msg& packet, uint16_t data, uint16_t count) {
  std::memset(&packet, 0, sizeof packet);
  packet.data[0] = static_cast<int8_t>(data & 0xff);
  packet.data[1] = static_cast<int8_t>(data >> 8);
  packet.data[2] = static_cast<int8_t>(count & 0xff);
  packet.data[3] = static_cast<int8_t>(count >> 8);
}

result_t TemplateM$StdControl$init() {
  (void)TemplateM$Leds::init();
  return SUCCESS;
}

// The record is all zeros here (the driver has reset the node): nothing sent, count 0.
result_t TemplateM$StdControl$start() { return TemplateM$Timer$start(TIMER_REPEAT, TemplateM$PERIOD); }

result_t TemplateM$StdControl$stop() { return TemplateM$Timer$stop(); }

result_t TemplateM$Timer$fired() {
  TemplateM$node_t& self = TemplateM$self();
  self.TemplateM$counter++;
  dbg(DBG_USR1, "timer fired, counter: %d\n", self.TemplateM$counter);
  // FAIL only while the last conversion is still running: this sample is skipped.
  if (TemplateM$ADC$getData(TemplateM$PORT) == FAIL) dbg(DBG_USR1, "ADC busy\n");
  return SUCCESS;
}

// Each service holds the packet it was given until its sendDone: one buffer and one flag
// for each, and a report for a service that still holds the last one is dropped.
result_t TemplateM$ADC$dataReady(uint8_t port, uint16_t data) {
  TemplateM$node_t& self = TemplateM$self();
  dbg(DBG_USR1, "ADC port %d read %u\n", int{port}, unsigned{data});
  results_count(TemplateM$readings);
  TemplateM$show(data);
  const uint16_t count = static_cast<uint16_t>(self.TemplateM$counter);
  if (self.TemplateM$reporting) {
    dbg(DBG_USR1, "report dropped, serial port busy\n");
  } else {
    TemplateM$fill(self.TemplateM$report, data, count);
    if (TemplateM$SendMsg$send(ZIR_UART_ADDR, TemplateM$REPORT_LENGTH, &self.TemplateM$report) == SUCCESS)
      self.TemplateM$reporting = true;
  }
  if (self.TemplateM$broadcasting) {
    dbg(DBG_USR1, "broadcast dropped, radio busy\n");
  } else {
    TemplateM$fill(self.TemplateM$broadcast, data, count);
    if (TemplateM$RadioSend$send(ZIR_BCAST_ADDR, TemplateM$REPORT_LENGTH, &self.TemplateM$broadcast) == SUCCESS)
      self.TemplateM$broadcasting = true;
  }
  return SUCCESS;
}

result_t TemplateM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success) {
  TemplateM$node_t& self = TemplateM$self();
  if (msg == &self.TemplateM$report) self.TemplateM$reporting = false;
  dbg(DBG_USR1, "report %s\n", success == SUCCESS ? "sent" : "failed");
  return SUCCESS;
}

// FAIL here: the channel stayed busy however long the radio waited.
result_t TemplateM$RadioSend$sendDone(ZIR_MsgPtr msg, result_t success) {
  TemplateM$node_t& self = TemplateM$self();
  if (msg == &self.TemplateM$broadcast) self.TemplateM$broadcasting = false;
  dbg(DBG_USR1, "broadcast %s\n", success == SUCCESS ? "sent" : "failed");
  return SUCCESS;
}

// The caller keeps the buffer returned for the next packet; this one is only read, so it
// goes straight back.
ZIR_MsgPtr TemplateM$ReceiveMsg$receive(ZIR_MsgPtr msg) {
  const int first = msg->length > 0 ? static_cast<uint8_t>(msg->data[0]) : 0;
  dbg(DBG_USR1, "received %d bytes, first %d\n", int{msg->length}, first);
  TemplateM$show(first);
  return msg;
}
