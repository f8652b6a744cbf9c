// `plexa-ctl vcd`: the LED waveforms, counters and radio of a run as a value change dump.
// One scope per node (node0, node1, ...) with the 1-bit wires green, red, yellow, the
// 32-bit counter, the 1-bit tx, high while the node's radio transmits, and the 2-bit radio, its
// radio's state from the radio-state records (0 off, 1 listening, 2 receiving, 3 transmitting); $timescale 10 ns,
// so one tick (250 ns) is 25 steps. Values are x until the node's events tell them, and a
// change is written only where a value changes.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "client/plexa/client.h"
#include "client/plexa/node_state.h"
#include "tools/ctl_common.h"
#include "tools/ctl_leds.h"

namespace ctl {

inline constexpr int64_t VCD_STEPS_PER_TICK = 25;  // $timescale 10 ns

// Writes the dump as the events come, each change flushed at once. The scopes are declared
// at the first event that needs them: the nodes given; or, when the first event is the
// start-up event (-gui), its nodes; or else all ZIRNODES nodes, since nothing tells which
// nodes a run joined late or without -gui has. Events at time 0 that change nothing wait
// for none of that: the set-up messages a -gui run sends before its start-up event.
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
  void declare(const std::vector<bool>& nodes);
  void change(int64_t time, int node, Signal signal, int64_t value);
  void put(const std::string& text);
  void flush();

  std::string path_;
  std::FILE* out_ = nullptr;
  std::optional<std::vector<bool>> wanted_;
  std::optional<std::string> note_;  // the late join, a comment of the header
  std::vector<int> index_;           // node -> its place among the declared scopes, -1 if none
  plexa::NodeStates states_;
  std::vector<std::array<std::optional<int64_t>, SIGNALS>> written_;  // by node and Signal: the value last dumped
  bool declared_ = false;
  bool sawAny_ = false;              // whether any event has come
  bool sawLeds_ = false;
  int64_t lastTime_ = -1;            // of the last "#time" written, in ticks
};

// Throws RunError when the dump got no LED state, nor a transmission, of any of its nodes.
void checkLeds(const VcdWriter& writer);

int vcd(const Options& options, const std::string& path, std::optional<std::vector<bool>> nodes);

}  // namespace ctl
