// The connectivity file reader over arbitrary bytes: every entry it accepts must hold
// node numbers that are not negative and a probability that is a real number, and it must
// stop at the end of the bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/pc/rfm_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;
  int mote_one, mote_two;
  double loss;
  size_t entries = 0;
  while (read_lossy_entry(file, &mote_one, &mote_two, &loss) == 1) {
    // The shortest entry is "::." and its separator, so more entries than bytes means
    // the reader accepted something without consuming it.
    if (++entries > size) std::abort();
    if (mote_one < 0 || mote_two < 0 || !(loss >= 0) || std::isnan(loss)) std::abort();
  }
  std::fclose(file);
  return 0;
}
