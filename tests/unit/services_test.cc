// The serial port, ADC and EEPROM services, each run as a node on the real queue. This
// binary is its own application: the seam below records every signal the services send up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pc/HPLClock.h"
#include "platform/pc/Quil.h"
#include "platform/pc/adc_model.h"
#include "platform/pc/application.h"
#include "platform/pc/eeprom.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/hpl.h"
#include "platform/pc/quil_state.h"
#include "system/ADCM.h"
#include "system/EEPROMM.h"
#include "system/LedsC.h"
#include "system/TimerM.h"
#include "system/UARTM.h"
#include "tests/support/capture.h"
#include "tests/support/node_test.h"
#include "types/dbg.h"

namespace {

// One record shape serves three lists. Each hook fills the fields its signal has and leaves the
// others null or zero; the packet hooks reuse port to say which road the packet came by.
struct Signal {
  int node;
  int64_t time;
  ZIR_MsgPtr msg;  // sendDone
  uint8_t port;    // dataReady
  uint16_t data;
};
std::vector<Signal> sendDones;
std::vector<Signal> dataReadies;
std::vector<Signal> received;  // the packet hooks; port 1 radio, 2 serial
// Run inside a signal, as an application would: what it asks of the service then.
result_t (*onSendDone)(ZIR_MsgPtr msg) = nullptr;


}  // namespace

// The services' parts of the node record are tests/support/service_node.cc's.
void Quil$Figures$declare() {}
result_t Quil$StdControl$init() { return SUCCESS; }
result_t Quil$StdControl$start() { return SUCCESS; }
result_t Quil$StdControl$stop() { return SUCCESS; }
// Only the pointer is recorded, so a test that reads msg later sees what the buffer holds at that
// moment, not a copy from the time of the signal.
ZIR_MsgPtr Quil$UARTReceiveMsg$receive(ZIR_MsgPtr msg) {
  received.push_back({zir_current_node(), zir_now(), msg, 2, 0});
  return msg;
}
ZIR_MsgPtr Quil$RadioReceiveMsg$receive(ZIR_MsgPtr msg) {
  received.push_back({zir_current_node(), zir_now(), msg, 1, 0});
  return msg;
}
result_t TimerM$Timer$fired(uint8_t id) { return TimerM$Timer$default$fired(id); }

// The success check runs inside whichever test is sending. The record is added before onSendDone
// is called, so a send made there finds its predecessor already in the list.
result_t UARTM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success) {
  EXPECT_EQ(success, SUCCESS);
  sendDones.push_back({zir_current_node(), zir_now(), msg, 0, 0});
  return onSendDone != nullptr ? onSendDone(msg) : SUCCESS;
}

result_t ADCM$ADC$dataReady(uint8_t port, uint16_t data) {
  dataReadies.push_back({zir_current_node(), zir_now(), nullptr, port, data});
  return SUCCESS;
}

namespace {

class Services : public testing::Test {
 protected:
  void SetUp() override {
    node_test_reset(4);
    sendDones.clear();
    dataReadies.clear();
    received.clear();
    onSendDone = nullptr;
    // Built on the first SetUp and shared by every later test in this binary, so the loop below
    // has to give each port its starting value again.
    static adc_model* generic = [] {
      adc_model* m = create_generic_adc_model();
      m->init();
      return m;
    }();
    zir_state.adc = generic;
    for (int n = 0; n < 4; n++) {
      // 0xFFFF marks a port as never set: reading it gives a random 10-bit value, while 0xFFFE is
      // still an ordinary reading. AdcReadsTheModelsValueAfterTheConversion relies on both.
      for (int port = 0; port < ADC_NUM_PORTS_PER_NODE; port++) set_adc_value(n, static_cast<uint8_t>(port), 0xFFFF);
      quil_start_mote(static_cast<uint16_t>(n));
    }
  }
  void TearDown() override { node_test_reset(4); }

  // Acts as node n at time t. Events due up to and including t run first, and the node is made
  // current last, because those events run as nodes of their own.
  static void as(int n, int64_t t) {
    node_test_run_until(t);
    zir_set_time(t);
    zir_make_current(static_cast<uint16_t>(n));
  }
};

// A duration, not a point in time: callers add the time of the send. The frame bytes count even
// for an empty packet, so uart_time(0) is not zero.
int64_t uart_time(int length) { return (UARTM$FRAME_BYTES + length) * UARTM$TICKS_PER_BYTE; }

TEST_F(Services, SerialSendFillsThePacketAndSignalsOnceWhenItsBytesHaveGone) {
  ZIR_Msg msg{};
  // A value send has to overwrite; the group check below would prove nothing if the field already
  // held ZIR_AM_GROUP.
  msg.group = 7;
  as(2, 1000);
  ASSERT_EQ(UARTM$SendMsg$send(ZIR_UART_ADDR, 4, &msg), SUCCESS);
  EXPECT_EQ(msg.addr, ZIR_UART_ADDR);
  EXPECT_EQ(msg.length, 4);
  EXPECT_EQ(msg.group, ZIR_AM_GROUP);
  ZIR_Msg other{};
  EXPECT_EQ(UARTM$SendMsg$send(ZIR_UART_ADDR, 1, &other), FAIL) << "one packet on the line at a time";
  node_test_run_until(1000 + uart_time(4) - 1);
  EXPECT_TRUE(sendDones.empty());
  // The run goes well past the end of the packet so that a second sendDone for it would be caught
  // by the size check.
  node_test_run_until(1000 + uart_time(4) + 100000);
  ASSERT_EQ(sendDones.size(), 1u);
  EXPECT_EQ(sendDones[0].node, 2);
  EXPECT_EQ(sendDones[0].time, 1000 + uart_time(4));
  EXPECT_EQ(sendDones[0].msg, &msg);
}

TEST_F(Services, SerialSendRefusesWhatCannotGo) {
  ZIR_Msg msg{};
  as(0, 0);
  EXPECT_EQ(UARTM$SendMsg$send(ZIR_UART_ADDR, DATA_LENGTH + 1, &msg), FAIL);
  EXPECT_EQ(UARTM$SendMsg$send(ZIR_UART_ADDR, 1, nullptr), FAIL);
  EXPECT_EQ(msg.length, 0) << "a refused packet is left as it was";
  // The longest length that fits, on the same node as the two refusals: it also shows that a
  // refused send does not leave the port busy.
  EXPECT_EQ(UARTM$SendMsg$send(ZIR_UART_ADDR, DATA_LENGTH, &msg), SUCCESS);
  as(1, 0);
  ZIR_Msg second{};
  EXPECT_EQ(UARTM$SendMsg$send(ZIR_BCAST_ADDR, 0, &second), SUCCESS) << "another node's port is free";
  node_test_run_until(uart_time(DATA_LENGTH));
  ASSERT_EQ(sendDones.size(), 2u);
  EXPECT_EQ(sendDones[0].node, 1);  // the shorter packet is done first
  EXPECT_EQ(sendDones[1].node, 0);
}

// An application that sends again from sendDone keeps the port busy without a gap.
TEST_F(Services, SerialSendFromSendDoneChains) {
  static ZIR_Msg msg{};
  // Static because the handler is a plain function pointer, so its lambda cannot capture a local.
  // It is set on a separate line so that a repeated run starts from 3 again.
  static int left;
  left = 3;
  // Counts 3 down to 0: the first two sendDones send again and the third stops, giving three in
  // all. The port must already be free when sendDone is signalled, or the nested send would be
  // refused.
  onSendDone = [](ZIR_MsgPtr m) -> result_t { return --left > 0 ? UARTM$SendMsg$send(ZIR_UART_ADDR, 2, m) : SUCCESS; };
  as(3, 0);
  ASSERT_EQ(UARTM$SendMsg$send(ZIR_UART_ADDR, 2, &msg), SUCCESS);
  node_test_run_until(10 * uart_time(2));
  ASSERT_EQ(sendDones.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(sendDones[i].time, int64_t(i + 1) * uart_time(2));
}

// The buffer of a node that stopped went with it: no sendDone or dataReady reaches the
// node, then or after a restart, and the restarted node can send and sample at once.
TEST_F(Services, AStoppedOrRestartedNodeHearsNothingOfItsOldRequests) {
  ZIR_Msg msg{};
  as(0, 0);
  ASSERT_EQ(UARTM$SendMsg$send(ZIR_UART_ADDR, 3, &msg), SUCCESS);
  ASSERT_EQ(ADCM$ADC$getData(5), SUCCESS);
  as(1, 0);
  ASSERT_EQ(UARTM$SendMsg$send(ZIR_UART_ADDR, 3, &msg), SUCCESS);
  ASSERT_EQ(ADCM$ADC$getData(5), SUCCESS);
  quil_stop_mote(0);  // stays off
  quil_stop_mote(1);
  quil_start_mote(1);  // back on before its requests end
  // Ten ticks on, the events of the old requests are not yet due, but the restarted node must not
  // be held busy by them.
  as(1, 10);
  ZIR_Msg again{};
  EXPECT_EQ(UARTM$SendMsg$send(ZIR_UART_ADDR, 3, &again), SUCCESS);
  EXPECT_EQ(ADCM$ADC$getData(6), SUCCESS);
  node_test_run_until(10 * uart_time(3));
  ASSERT_EQ(sendDones.size(), 1u);
  EXPECT_EQ(sendDones[0].msg, &again);
  // The old packet would have ended at uart_time(3), ten ticks earlier. The time and the pointer
  // together show that its event was not taken for the end of the new packet.
  EXPECT_EQ(sendDones[0].time, 10 + uart_time(3));
  ASSERT_EQ(dataReadies.size(), 1u);
  EXPECT_EQ(dataReadies[0].port, 6);
  // Later events may stay queued; what is ruled out is one due within the run that was left
  // behind.
  EXPECT_TRUE(queue_is_empty(&zir_state.queue) || queue_peek_event_time(&zir_state.queue) > 10 * uart_time(3));
}

TEST_F(Services, AdcReadsTheModelsValueAfterTheConversion) {
  set_adc_value(2, 7, 512);
  set_adc_value(2, 8, 0xFFFE);
  as(2, 500);
  ASSERT_EQ(ADCM$ADC$getData(7), SUCCESS);
  EXPECT_EQ(ADCM$ADC$getData(8), FAIL) << "one conversion at a time";
  set_adc_value(2, 7, 100);  // the value was held when the conversion began
  node_test_run_until(500 + ADCM$CONVERSION_TICKS - 1);
  EXPECT_TRUE(dataReadies.empty());
  node_test_run_until(500 + ADCM$CONVERSION_TICKS);
  ASSERT_EQ(dataReadies.size(), 1u);
  EXPECT_EQ(dataReadies[0].node, 2);
  EXPECT_EQ(dataReadies[0].time, 500 + ADCM$CONVERSION_TICKS);
  EXPECT_EQ(dataReadies[0].port, 7);
  EXPECT_EQ(dataReadies[0].data, 512);
  as(2, 1000);
  ASSERT_EQ(ADCM$ADC$getData(8), SUCCESS);
  as(3, 1000);
  ASSERT_EQ(ADCM$ADC$getData(8), SUCCESS) << "another node's ADC is free";
  node_test_run_until(2000);
  // Nodes 2 and 3 both asked at time 1000, so their conversions end together; the checks below
  // expect them in the order of the requests.
  ASSERT_EQ(dataReadies.size(), 3u);
  EXPECT_EQ(dataReadies[1].data, 0xFFFE);
  EXPECT_LE(dataReadies[2].data, 1023) << "a port never set reads a random 10-bit value";
}

TEST_F(Services, MessagesInTheirModes) {
  dbg_modes = DBG_UART | DBG_ADC;
  ZIR_Msg msg{};
  std::string out = capture_stdout([&] {
    as(1, 0);
    (void)UARTM$SendMsg$send(ZIR_UART_ADDR, 2, &msg);
    (void)UARTM$SendMsg$send(ZIR_UART_ADDR, 2, &msg);
    set_adc_value(1, 3, 9);
    (void)ADCM$ADC$getData(3);
    (void)ADCM$ADC$getData(3);
    // The conversion is shorter than a two-byte packet, which is why the ADC reading comes before
    // the UART's last line in the expected text.
    node_test_run_until(uart_time(2));
  });
  EXPECT_EQ(out,
            "1: UART: Sending packet of 2 bytes to 126.\n"
            "1: UART: Busy, packet to 126 refused.\n"
            "1: ADC: Conversion on port 3 started.\n"
            "1: ADC: Busy, conversion on port 3 refused.\n"
            "1: ADC: Port 3 reads 9.\n"
            "1: UART: Packet to 126 sent.\n");
}

// A front end's packet for a node, as the command port queues it.
void inject(uint16_t type, uint16_t node, int64_t time) {
  // The record and its payload come from different allocators. Neither is freed here, since the
  // queued event carries both.
  GuiMsg* msg = static_cast<GuiMsg*>(event_record_alloc(sizeof(GuiMsg)));
  *msg = {type, node, time, 5};
  char* bytes = static_cast<char*>(std::malloc(5));
  // The count is given because the bytes contain zeros, where a string copy would stop. Length 9
  // is the marker the test looks for: a record still at 0 was never written.
  std::memcpy(bytes, "\x01\x00\x04\x00\x09", 5);  // addr 1, type 4, group, length 9
  event_t* ev = event_alloc();
  event_command_in_create(ev, msg, bytes);
  queue_insert_event(&zir_state.queue, ev);
}

// A node that is off takes no packet from a front end on either road: its radio and its
// serial port are off with it, and its record is left alone. Back on, it takes the next.
TEST_F(Services, APacketForANodeThatIsOffIsDroppedAndSaidSo) {
  const struct { uint16_t type; uint8_t hook; const char* what; } roads[] = {
      {AM_RADIOMSGSENDCOMMAND, 1, "radio"}, {AM_UARTMSGSENDCOMMAND, 2, "UART"}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    received.clear();
    external_comm_buffers_ = {};
    // The first road leaves a packet of length 9 behind, so without this the second road's check
    // for an untouched record could fail.
    external_comm_msgs_[2] = {};
    quil_stop_mote(2);
    inject(road.type, 2, 100);
    dbg_modes = DBG_SIM;
    const std::string out = capture_stdout([] { node_test_run_until(100); });
    dbg_modes = 0;
    EXPECT_EQ(out, std::string("SIM: Handling incoming command type ") + std::to_string(road.type) +
                       " for mote 2\nSIM: Enqueueing " + road.what + " message for mote 2 (payloadlen 5)\n"
                       "SIM: Mote 2 is off: " + road.what + " message dropped\n");
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(external_comm_msgs_[2].length, 0);

    quil_start_mote(2);
    inject(road.type, 2, 200);
    node_test_run_until(200);
    // Exactly one packet also shows that the dropped one was not kept and delivered once the node
    // came back.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].node, 2);
    EXPECT_EQ(received[0].port, road.hook);
    EXPECT_EQ(received[0].msg->length, 9);
  }
}

class ServicesEeprom : public Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    // An array rather than a pointer to a literal, because mkstemp writes the chosen name into it.
    char name[] = "/tmp/plexa-eeprom-test-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
    // Four regions of 64 bytes, one for each node the base fixture starts.
    ASSERT_GE(createEEPROM(path_.c_str(), 4, SIZE), 0);
  }
  // The store is let go before its file is removed, and the base fixture is taken down last.
  void TearDown() override {
    eeprom_forget_store();
    unlink(path_.c_str());
    Services::TearDown();
  }
  static constexpr int SIZE = 64;
  std::string path_;
};

TEST_F(ServicesEeprom, EachNodeReadsWhatItWroteInItsOwnRegion) {
  const uint8_t mine[] = {1, 2, 3, 4};
  const uint8_t theirs[] = {9, 9, 9, 9};
  as(1, 0);
  // Offset 60 to 63 of node 1 is byte 124 to 127 of the file, and node 2 starts at byte 128. An
  // error of one byte in either region's start would show in the reads.
  ASSERT_EQ(EEPROMM$EEPROM$write(SIZE - 4, mine, 4), SUCCESS);  // the region's last bytes
  as(2, 0);
  ASSERT_EQ(EEPROMM$EEPROM$write(0, theirs, 4), SUCCESS);  // right behind them in the file
  uint8_t got[8];
  ASSERT_EQ(EEPROMM$EEPROM$read(0, got, 4), SUCCESS);
  EXPECT_EQ(std::memcmp(got, theirs, 4), 0);
  as(1, 0);
  ASSERT_EQ(EEPROMM$EEPROM$read(SIZE - 8, got, 8), SUCCESS);
  const uint8_t expected[] = {0, 0, 0, 0, 1, 2, 3, 4};  // never written: zeros
  EXPECT_EQ(std::memcmp(got, expected, 8), 0);
}

TEST_F(ServicesEeprom, ASpanOutsideTheRegionFailsAndTouchesNothing) {
  // The ends are 61 + 4 = 65, 64 + 1 = 65 and 0 + 65, each one past the region. The last case
  // wraps in 32 bits, 0xFFFFFFFF + 2 = 1, so a check of the sum alone would let it through.
  const struct { uint32_t offset; uint16_t length; } cases[] = {
      {SIZE - 3, 4}, {SIZE, 1}, {0, SIZE + 1}, {0xFFFFFFFF, 2}};
  dbg_modes = DBG_ERROR;
  // One byte longer than a region so that the longest case has enough to read. Written at offset
  // 61 or 64, the leading ones would spill into node 1's first byte, which is checked after the
  // loop.
  const uint8_t ones[SIZE + 1] = {1, 1, 1, 1, 1};
  as(0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    uint8_t buf[SIZE + 1];
    // The inner check takes the result and the outer one the message, so a refusal must both
    // return FAIL and be reported.
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(EEPROMM$EEPROM$write(c.offset, ones, c.length), FAIL); }),
              "0: ERROR: EEPROM write of " + std::to_string(c.length) + " bytes at " + std::to_string(c.offset) +
                  " failed.\n");
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(EEPROMM$EEPROM$read(c.offset, buf, c.length), FAIL); }),
              "0: ERROR: EEPROM read of " + std::to_string(c.length) + " bytes at " + std::to_string(c.offset) +
                  " failed.\n");
  }
  as(1, 0);
  uint8_t next[4];
  ASSERT_EQ(EEPROMM$EEPROM$read(0, next, 4), SUCCESS);
  EXPECT_EQ(std::memcmp(next, "\0\0\0\0", 4), 0) << "the next node's region is untouched";
  // An empty span inside the region is a success, not an error.
  EXPECT_EQ(EEPROMM$EEPROM$read(0, next, 0), SUCCESS);
}

TEST_F(ServicesEeprom, NothingWithoutAStore) {
  // TearDown makes this call again, so it also runs with no store present.
  eeprom_forget_store();
  uint8_t buf[1] = {0};
  as(0, 0);
  EXPECT_EQ(EEPROMM$EEPROM$write(0, buf, 1), FAIL);
  EXPECT_EQ(EEPROMM$EEPROM$read(0, buf, 1), FAIL);
}

}  // namespace
