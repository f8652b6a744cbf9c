// The node record an application composes on the seam: a node's reset zeroes every part of
// its record, a part of its own that nothing names included, and the radio stack's state;
// the clock's part and every other node keep theirs. This binary is its own application,
// whose record holds a fixture part beside the services'.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/pc/HPLClock.h"
#include "platform/pc/application.h"
#include "platform/pc/node_record.h"
#include "system/LedsC.h"
#include "system/TimerM.h"
#include "system/radio/RadioC.h"

namespace {

// A part of several widths, a pointer among them, that no code here resets by name.
struct Fixture$node_t {
  int64_t wide;
  uint8_t bytes[5];
  void* pointer;
};

zir_node_records_t<TimerM$node_t, HPLClock$node_t, LedsC$node_t, Fixture$node_t> records;

bool all_bytes(const void* p, size_t size, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < size; i++)
    if (bytes[i] != value) return false;
  return true;
}

}  // namespace

ZIRH_clock_node_t& ZIRH_clock_node(int n) { return records.clock(n); }
TimerM$node_t& TimerM$node(int n) { return records.part<TimerM$node_t>(n); }
HPLClock$node_t& HPLClock$node(int n) { return records.part<HPLClock$node_t>(n); }
LedsC$node_t& LedsC$node(int n) { return records.part<LedsC$node_t>(n); }
void __kolt_quil_initialise(int n) { records.reset(n); }
const std_control_t* const Quil$components[] = {&TimerM$StdControl, nullptr};
void Quil$Figures$declare() {}
result_t TimerM$Timer$fired(uint8_t id) { return TimerM$Timer$default$fired(id); }
result_t RadioMsgM$SendMsg$sendDone(ZIR_MsgPtr, result_t) { return SUCCESS; }
ZIR_MsgPtr RadioMsgM$ReceiveMsg$receive(ZIR_MsgPtr msg) { return msg; }

TEST(NodeRecord, ResetZeroesEveryPartOfItsNodeAndNothingElse) {
  for (int n : {2, 3, 4}) std::memset(&records.nodes[n], 0xA5, sizeof records.nodes[n]);
  __kolt_quil_initialise(3);

  const auto& parts = records.nodes[3].parts;
  EXPECT_TRUE(all_bytes(&parts, sizeof parts, 0));
  const Fixture$node_t& fixture = records.part<Fixture$node_t>(3);
  EXPECT_EQ(fixture.wide, 0);
  EXPECT_EQ(fixture.pointer, nullptr);
  EXPECT_EQ(TimerM$mState[3], 0u);
  EXPECT_EQ(LedsC$ledsOn[3], 0);
  // The clock's last event must survive, for the next setRate to invalidate it.
  EXPECT_TRUE(all_bytes(&records.clock(3), sizeof(ZIRH_clock_node_t), 0xA5));
  for (int n : {2, 4}) EXPECT_TRUE(all_bytes(&records.nodes[n], sizeof records.nodes[n], 0xA5)) << n;
}

// Each service's accessor reaches its own part of the node's own record.
TEST(NodeRecord, PartsAreDistinctAndPerNode) {
  std::memset(&records.nodes[5], 0, sizeof records.nodes[5]);
  std::memset(&records.nodes[6], 0, sizeof records.nodes[6]);
  records.part<Fixture$node_t>(5).wide = -1;
  LedsC$ledsOn[5] = 7;
  HPLClock$mscale[6] = 3;
  EXPECT_EQ(TimerM$mState[5], 0u);
  EXPECT_EQ(HPLClock$mscale[5], 0);
  EXPECT_EQ(LedsC$ledsOn[6], 0);
  EXPECT_EQ(records.part<Fixture$node_t>(6).wide, 0);
  EXPECT_EQ(records.part<Fixture$node_t>(5).wide, -1);
  EXPECT_EQ(HPLClock$mscale[6], 3);
}

// The radio stack keeps its nodes' state apart from the record: a reset that forgot it
// would start the node with its last packet still held.
TEST(NodeRecord, ResetClearsTheRadioStackOfItsNode) {
  static ZIR_Msg held;
  for (int n : {7, 8}) {
    RadioCsmaM$state[n] = {&held, RadioCsmaM$SENDING, 3};
    std::memset(&RadioFrameM$state[n], 0x5A, sizeof RadioFrameM$state[n]);
  }
  __kolt_quil_initialise(7);
  EXPECT_EQ(RadioCsmaM$state[7].msg, nullptr);
  EXPECT_EQ(RadioCsmaM$state[7].state, RadioCsmaM$IDLE);
  EXPECT_TRUE(all_bytes(&RadioFrameM$state[7], sizeof RadioFrameM$state[7], 0));
  EXPECT_EQ(RadioCsmaM$state[8].msg, &held);
  EXPECT_TRUE(all_bytes(&RadioFrameM$state[8], sizeof RadioFrameM$state[8], 0x5A));
}
