// `plexa-ctl vcd`: the LED waveforms and counters of a run as a value change dump.
// One scope per node (node0, node1, ...) with the 1-bit wires green, red, yellow and the
// 32-bit counter; $timescale 250 ns, so one step is one tick. Values are x until the
// node's first message about them, and a change is written only where a value changes.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "client/plexa/client.h"
#include "tools/ctl_common.h"
#include "tools/ctl_leds.h"

namespace ctl {

// Writes the dump to a file. The scopes must be declared before the first change: they
// are the nodes given, or those of the start-up event (-gui). Without either, changes
// wait in a temporary file and the scopes are the nodes that had any.
class VcdWriter {
 public:
  VcdWriter(const std::string& path, std::optional<std::vector<bool>> nodes);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  void event(const plexa::Event& event);
  void finish();
  bool sawLeds() const { return sawLeds_; }

 private:
  struct Spooled {
    int64_t time;
    uint16_t node;
    uint8_t signal;
    int64_t value;
  };
  void declare(const std::vector<bool>& nodes);
  void change(int64_t time, int node, Signal signal, int64_t value);
  void put(const std::string& text);

  std::string path_;
  std::FILE* out_;
  std::FILE* spool_ = nullptr;       // changes made before the scopes are known
  std::optional<std::vector<bool>> wanted_;
  std::vector<int> index_;           // node -> its place among the declared scopes, -1 if none
  plexa::NodeStates states_;
  std::vector<std::array<std::optional<int64_t>, 4>> written_;  // by node and Signal: the value last dumped
  bool declared_ = false;
  bool sawAny_ = false;              // whether any event has come
  bool sawLeds_ = false;
  int64_t lastTime_ = -1;            // of the last "#time" written
};

int vcd(const Options& options, const std::string& path, std::optional<std::vector<bool>> nodes);

}  // namespace ctl
