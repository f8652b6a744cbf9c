// `plexa-ctl vcd`.
#include "tools/ctl_vcd.h"

#include <cerrno>
#include <cstring>

namespace ctl {

namespace {

// VCD names its variables by short codes of printable characters, '!' to '~'.
std::string code(int variable) {
  std::string s;
  do {
    s += static_cast<char>('!' + variable % 94);
    variable /= 94;
  } while (variable > 0);
  return s;
}

std::string binary(uint32_t v) {
  if (v == 0) return "0";
  std::string s;
  for (; v != 0; v >>= 1) s.insert(s.begin(), static_cast<char>('0' + (v & 1)));
  return s;
}

}  // namespace

VcdWriter::VcdWriter(const std::string& path, std::optional<std::vector<bool>> nodes)
    : path_(path), wanted_(std::move(nodes)), index_(ZIRNODES, -1), written_(ZIRNODES) {
  out_ = std::fopen(path.c_str(), "w");
  if (out_ == nullptr) throw RunError("cannot write " + path + ": " + std::strerror(errno));
  if (wanted_) declare(*wanted_);
}

VcdWriter::~VcdWriter() {
  if (spool_ != nullptr) std::fclose(spool_);
  if (out_ != nullptr) std::fclose(out_);
}

void VcdWriter::put(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
    throw RunError("cannot write " + path_ + ": " + std::strerror(errno));
  }
}

void VcdWriter::declare(const std::vector<bool>& nodes) {
  put("$comment plexa-ctl vcd: LEDs and counter of each node $end\n$timescale 250 ns $end\n");
  int scopes = 0;
  for (int n = 0; n < ZIRNODES; n++) {
    if (!nodes[static_cast<size_t>(n)]) continue;
    index_[static_cast<size_t>(n)] = scopes;
    int v = scopes++ * 4;
    put("$scope module node" + std::to_string(n) + " $end\n");
    for (int s = GREEN; s <= YELLOW; s++) put("$var wire 1 " + code(v + s) + " " + SIGNAL_NAMES[s] + " $end\n");
    put("$var wire 32 " + code(v + COUNTER) + " counter $end\n$upscope $end\n");
  }
  put("$enddefinitions $end\n#0\n$dumpvars\n");
  for (int i = 0; i < scopes * 4; i++) put(i % 4 == COUNTER ? "bx " + code(i) + "\n" : "x" + code(i) + "\n");
  put("$end\n");
  lastTime_ = 0;
  declared_ = true;
  std::fflush(out_);
}

void VcdWriter::change(int64_t time, int node, Signal signal, int64_t value) {
  int scope = index_[static_cast<size_t>(node)];
  if (scope < 0) return;
  // Times only grow; a message from the command thread may carry one a little older.
  if (time > lastTime_) {
    put("#" + std::to_string(time) + "\n");
    lastTime_ = time;
  }
  std::string id = code(scope * 4 + signal);
  put(signal == COUNTER ? "b" + binary(static_cast<uint32_t>(value)) + " " + id + "\n"
                        : std::string(1, value != 0 ? '1' : '0') + id + "\n");
}

void VcdWriter::event(const plexa::Event& event) {
  bool first = !sawAny_;
  sawAny_ = true;
  if (!declared_ && first) {
    if (auto* init = std::get_if<PlexaInitEvent>(&event.payload)) {
      std::vector<bool> nodes(ZIRNODES, false);
      for (int n = 0; n < init->numMotes && n < ZIRNODES; n++) nodes[static_cast<size_t>(n)] = true;
      declare(nodes);
      return;
    }
    spool_ = std::tmpfile();
    if (spool_ == nullptr) throw RunError(std::string("cannot make a temporary file: ") + std::strerror(errno));
  }
  (void)states_.apply(event);
  const uint16_t node = event.header.moteID;
  if (node >= ZIRNODES) return;
  const plexa::NodeState& st = states_[node];
  if (st.ledsKnown != 0 && (!declared_ || index_[node] >= 0)) sawLeds_ = true;
  for (int s = GREEN; s <= COUNTER; s++) {
    std::optional<int64_t> v = signalValue(st, static_cast<Signal>(s));
    if (!v || written_[node][s] == v) continue;
    written_[node][s] = v;
    if (declared_) {
      change(event.header.time, node, static_cast<Signal>(s), *v);
    } else {
      Spooled sp{event.header.time, node, static_cast<uint8_t>(s), *v};
      if (std::fwrite(&sp, sizeof sp, 1, spool_) != 1) throw RunError("cannot write a temporary file");
    }
  }
  if (declared_) std::fflush(out_);
}

void VcdWriter::finish() {
  if (!declared_) {
    // The scopes are the nodes that said anything, or those given.
    std::vector<bool> nodes(ZIRNODES, false);
    for (size_t n = 0; n < nodes.size(); n++) {
      for (const auto& v : written_[n]) nodes[n] = nodes[n] || v.has_value();
    }
    declare(nodes);
    if (spool_ != nullptr) {
      std::rewind(spool_);
      Spooled s;
      while (std::fread(&s, sizeof s, 1, spool_) == 1) change(s.time, s.node, static_cast<Signal>(s.signal), s.value);
    }
  }
  if (std::fflush(out_) != 0 || std::fclose(out_) != 0) {
    out_ = nullptr;
    throw RunError("cannot write " + path_ + ": " + std::strerror(errno));
  }
  out_ = nullptr;
}

int vcd(const Options& options, const std::string& path, std::optional<std::vector<bool>> nodes) {
  auto events = take(plexa::EventConnection::connect(options.connect()));
  VcdWriter writer(path, std::move(nodes));
  follow(events, options, [&](const plexa::Event& e) {
    writer.event(e);
    return true;
  });
  writer.finish();
  if (!writer.sawLeds()) {
    throw RunError("vcd: the run sent no LED messages; start plexa with led in DBG (DBG=usr1,led)");
  }
  return EXIT_DONE;
}

}  // namespace ctl
