// `plexa-ctl vcd`.
#include "tools/ctl_vcd.h"

#include <cerrno>
#include <cstring>

#include "tools/ctl_record.h"

namespace ctl {

namespace {

// VCD names its variables by short codes of printable characters, '!' to '~'.
std::string code(int variable) {
  std::string s;
  do {
    // Base 94 with the lowest digit first: 0 is "!", 93 is "~", and 94 is "!" followed by a double
    // quote. The loop tests at its end so that 0 still gets one character.
    s += static_cast<char>('!' + variable % 94);
    variable /= 94;
  } while (variable > 0);
  return s;
}

std::string binary(uint32_t v) {
  if (v == 0) return "0";
  std::string s;
  // Puts each bit in front of the ones before, so 6 becomes "110". Leading zeros are left out, as
  // VCD readers fill a shorter value up.
  for (; v != 0; v >>= 1) s.insert(s.begin(), static_cast<char>('0' + (v & 1)));
  return s;
}

}  // namespace

// An index of -1 means the node has no scope in the dump. Nothing counts as written yet, so the
// first known value of each signal is a change.
VcdWriter::VcdWriter(const std::string& path, std::optional<std::vector<bool>> nodes)
    : path_(path), wanted_(std::move(nodes)), index_(ZIRNODES, -1), written_(ZIRNODES) {
  int fd = openExclusive(path);
  out_ = ::fdopen(fd, "w");
  if (out_ == nullptr) {
    // Saved before the close, which may set errno itself.
    int err = errno;
    ::close(fd);
    throw RunError("cannot write " + path + ": " + std::strerror(err));
  }
}

VcdWriter::~VcdWriter() {
  // Reached with an open file only when finish() did not run, as after an exception; an error can
  // no longer be reported here.
  if (out_ != nullptr) std::fclose(out_);
}

void VcdWriter::put(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
    throw RunError("cannot write " + path_ + ": " + std::strerror(errno));
  }
}

void VcdWriter::flush() {
  if (std::fflush(out_) != 0) throw RunError("cannot write " + path_ + ": " + std::strerror(errno));
}

void VcdWriter::declare(const std::vector<bool>& nodes) {
  put("$comment plexa-ctl vcd: LEDs, counter and radio of each node $end\n");
  if (note_) put("$comment " + *note_ + " $end\n");
  put("$timescale 10 ns $end\n");
  int scopes = 0;
  for (int n = 0; n < ZIRNODES; n++) {
    if (!nodes[static_cast<size_t>(n)]) continue;
    index_[static_cast<size_t>(n)] = scopes;
    // A node's variables are numbered in one run from scope * SIGNALS; change() computes the same
    // number to find the code again.
    int v = scopes++ * SIGNALS;
    put("$scope module node" + std::to_string(n) + " $end\n");
    for (int s = 0; s < SIGNALS; s++) {
      put("$var wire " + std::to_string(SIGNAL_BITS[s]) + " " + code(v + s) + " " + SIGNAL_NAMES[s] + " $end\n");
    }
    put("$upscope $end\n");
  }
  put("$enddefinitions $end\n#0\n$dumpvars\n");
  // Every signal starts as x, unknown, until an event tells its value.
  for (int i = 0; i < scopes * SIGNALS; i++) {
    put(SIGNAL_BITS[i % SIGNALS] > 1 ? "bx " + code(i) + "\n" : "x" + code(i) + "\n");
  }
  put("$end\n");
  // Matches the "#0" just written, so changes at time 0 need no time line of their own.
  lastTime_ = 0;
  declared_ = true;
  flush();
}

void VcdWriter::change(int64_t time, int node, Signal signal, int64_t value) {
  int scope = index_[static_cast<size_t>(node)];
  if (scope < 0) return;
  // Times only grow; a message from the command thread may carry one a little older.
  if (time > lastTime_) {
    put("#" + std::to_string(time * VCD_STEPS_PER_TICK) + "\n");
    lastTime_ = time;
  }
  std::string id = code(scope * SIGNALS + signal);
  put(SIGNAL_BITS[signal] > 1 ? "b" + binary(static_cast<uint32_t>(value)) + " " + id + "\n"
                               : std::string(1, value != 0 ? '1' : '0') + id + "\n");
}

void VcdWriter::event(const plexa::Event& event) {
  if (!sawAny_) {
    sawAny_ = true;
    // Must be set before the first declare(), which writes the note into the header.
    note_ = lateJoin(event);
  }
  (void)states_.apply(event);
  const uint16_t node = event.header.moteID;
  const plexa::NodeState* st = node < ZIRNODES ? &states_[node] : nullptr;
  std::array<std::optional<int64_t>, SIGNALS> now{};
  bool changes = false;
  if (st != nullptr) {
    // A signal whose value is not known yet is never a change, so it keeps its x.
    for (int s = 0; s < SIGNALS; s++) {
      now[s] = signalValue(*st, static_cast<Signal>(s));
      changes = changes || (now[s] && now[s] != written_[node][s]);
    }
  }
  // The header fixes the nodes for good, so it waits for the best source: the caller's choice,
  // else the count in the init event. If a change or a later time comes first, all nodes are
  // declared.
  if (!declared_) {
    if (wanted_) {
      declare(*wanted_);
    } else if (auto* init = std::get_if<PlexaInitEvent>(&event.payload)) {
      std::vector<bool> nodes(ZIRNODES, false);
      for (int n = 0; n < init->numMotes && n < ZIRNODES; n++) nodes[static_cast<size_t>(n)] = true;
      declare(nodes);
    } else if (changes || event.header.time > 0) {
      declare(std::vector<bool>(ZIRNODES, true));
    }
  }
  if (st == nullptr || !declared_ || index_[node] < 0) return;
  // A dump of counters alone says little: it needs the LEDs, or a radio's transmissions.
  if (st->ledsKnown != 0 || st->transmitting || st->radio) sawLeds_ = true;
  if (!changes) return;
  for (int s = 0; s < SIGNALS; s++) {
    if (!now[s] || written_[node][s] == now[s]) continue;
    written_[node][s] = now[s];
    change(event.header.time, node, static_cast<Signal>(s), *now[s]);
  }
  flush();
}

void VcdWriter::finish() {
  if (out_ == nullptr) return;
  if (!declared_) declare(wanted_ ? *wanted_ : std::vector<bool>(ZIRNODES, false));
  std::FILE* out = out_;
  // Cleared before the close, so neither the destructor nor a second finish() closes the file
  // again.
  out_ = nullptr;
  // The file is closed even when this flush fails, and `err` keeps the flush's reason from being
  // overwritten.
  int flushed = std::fflush(out);
  int err = errno;
  if (std::fclose(out) != 0 || flushed != 0) {
    throw RunError("cannot write " + path_ + ": " + std::strerror(flushed != 0 ? err : errno));
  }
}

void checkLeds(const VcdWriter& writer) {
  if (!writer.sawLeds()) {
    throw RunError("vcd: the run sent no LED messages; start plexa with led in DBG (DBG=usr1,led)");
  }
}

int vcd(const Options& options, const std::string& path, std::optional<std::vector<bool>> nodes) {
  auto events = take(plexa::EventConnection::connect(options.connect()));
  // A copy, so that the changed record choice goes into this request alone and follow() gets the
  // caller's options.
  Options radio = options;
  radio.records = RECORD_RADIO_STATES;
  askForRecords(events, radio);
  VcdWriter writer(path, std::move(nodes));
  Followed run = follow(events, options, [&](const plexa::Event& e) {
    writer.event(e);
    return Next::more;
  });
  writer.finish();  // what was followed, however the following ended
  // Before checkLeds, so that a run that failed is reported as such and not as one without LED
  // messages.
  check(run);
  checkLeds(writer);
  return EXIT_DONE;
}

}  // namespace ctl
