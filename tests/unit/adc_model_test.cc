/*
 * Checks how an ADC read chooses between a stored value and a random draw. set_adc_value writes
 * the shared table adcValues, indexed by node and port; the generic model looks there first and
 * draws when the entry is 0xFFFF, while the random model draws whatever is stored. The generic
 * model's init fills the table with 0xFFFF, so it has to run before a test stores values. Draws
 * are predicted by reseeding std::rand.
 */
#include "platform/pc/adc_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/capture.h"
#include "types/dbg.h"

namespace {

class AdcModel : public testing::Test {
 protected:
  void SetUp() override {
    // Zero counts as a stored reading, so starting from zeros shows that init itself marks the
    // ports as unset.
    for (auto& ports : adcValues) ports.fill(0);
    zir_set_current_node(0);
    dbg_modes = DBG_ALL;
  }
  void TearDown() override {
    for (auto& ports : adcValues) ports.fill(0);
  }
};

// The reading the next draw gives, with the generator put back so the code under
// test makes that same draw.
uint16_t next_reading(unsigned seed) {
  std::srand(seed);
  // The mask keeps 10 bits, so a random reading lies between 0 and 1023.
  uint16_t value = static_cast<uint16_t>(std::rand() & 0x3FF);
  std::srand(seed);
  return value;
}

TEST_F(AdcModel, GenericPortsReadRandomUntilSetAndAgainAfter0xFFFF) {
  adc_model* adc = create_generic_adc_model();
  adc->init();

  for (unsigned seed : {1u, 2u, 3u}) {
    uint16_t expected = next_reading(seed);
    EXPECT_EQ(adc->read(3, 7, 0), expected);
  }

  // The edges of what counts as stored: 0 is a real value, 1024 is beyond any random reading and
  // comes back uncut, and 0xFFFE is the last value below the marker.
  const struct { uint16_t value; } stored[] = {{512}, {0}, {1024}, {0xFFFE}};
  for (const auto& s : stored) {
    SCOPED_TRACE(s.value);
    EXPECT_EQ(capture_stdout([&] { set_adc_value(3, 7, s.value); }), "");
    std::srand(9);
    int draw = std::rand();
    std::srand(9);
    EXPECT_EQ(adc->read(3, 7, 0), s.value);
    EXPECT_EQ(adc->read(3, 7, 123456789), s.value);
    EXPECT_EQ(std::rand(), draw);  // a stored value costs no draw
  }
  uint16_t expected = next_reading(4);
  EXPECT_EQ(adc->read(3, 8, 0), expected);  // the node's other ports stay random
  expected = next_reading(5);
  EXPECT_EQ(adc->read(4, 7, 0), expected);

  set_adc_value(999, 255, 42);
  EXPECT_EQ(adc->read(999, 255, 0), 42);

  set_adc_value(3, 7, 0xFFFF);
  expected = next_reading(6);
  EXPECT_EQ(adc->read(3, 7, 0), expected);
}

TEST_F(AdcModel, NodeNumbersOutsideTheTableAreReportedAndChangeNothing) {
  adc_model* adc = create_generic_adc_model();
  adc->init();
  // 1000 is the first node number past the table.
  for (int mote : {1000, -1, 2147483647}) {
    SCOPED_TRACE(mote);
    const std::string ids = "[moteID = " + std::to_string(mote) + "] [port = 7]";
    EXPECT_EQ(capture_stdout([&] { set_adc_value(mote, 7, 512); }),
              "0: GENERIC_ADC_MODEL: trying to set value with invalid parameters: " + ids + "\n");
    std::srand(11);
    int draw = std::rand();
    std::srand(11);
    uint16_t value = 0;
    EXPECT_EQ(capture_stdout([&] { value = adc->read(mote, 7, 0); }),
              "0: GENERIC_ADC_MODEL: trying to read value with invalid parameters: " + ids);
    EXPECT_EQ(value, 0xFFFF);
    // A refused read leaves the generator where it was.
    EXPECT_EQ(std::rand(), draw);
  }
  for (const auto& ports : adcValues)
    for (uint16_t v : ports) ASSERT_EQ(v, 0xFFFF);
}

TEST_F(AdcModel, RandomModelIgnoresStoredValues) {
  adc_model* adc = create_random_adc_model();
  adc->init();
  EXPECT_EQ(capture_stdout([] { set_adc_value(3, 7, 512); }), "");
  EXPECT_EQ(adcValues[3][7], 512);
  for (unsigned seed : {1u, 2u}) {
    uint16_t expected = next_reading(seed);
    EXPECT_EQ(adc->read(3, 7, 0), expected);
  }
  uint16_t expected = next_reading(3);
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(adc->read(5000, 0, 0), expected); }), "");  // any node
}

}  // namespace
