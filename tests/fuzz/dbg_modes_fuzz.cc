// The DBG parser over arbitrary text, at any length. Only the name "all" touches the upper
// 32 bits and the unassigned bits 20 and 26 (it sets them, "-all" clears them), so those
// bits are always all set or all clear, and never set without "all" in the value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/pc/dbg.h"
#include "types/dbg.h"

namespace {
constexpr uint64_t unnamed_bits = ~uint64_t{0} << 32 | uint64_t{1} << 20 | uint64_t{1} << 26;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  value.resize(value.find('\0') == std::string::npos ? size : value.find('\0'));  // as getenv gives it
  for (ZIR_dbg_mode start : {ZIR_dbg_mode{0}, DBG_ALL}) {
    dbg_modes = start;
    dbg_add_modes(value.c_str());
    uint64_t unnamed = static_cast<uint64_t>(dbg_modes) & unnamed_bits;
    if (unnamed != 0 && unnamed != unnamed_bits) std::abort();
    if (start == 0 && unnamed != 0 && value.find("all") == std::string::npos) std::abort();
  }
  return 0;
}
