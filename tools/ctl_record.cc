// `plexa-ctl watch` and `plexa-ctl record`.
#include "tools/ctl_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <variant>
#include <nlohmann/json.hpp>

#include "client/plexa/node_state.h"
#include "tools/ctl_vcd.h"

namespace ctl {

namespace {

using Json = nlohmann::ordered_json;  // fields stay in the order they are written

// Returns a pointer into `p` itself, so it is good only as long as the payload is. Null for a
// debug message, an ADC reading or an init event.
const ZIR_Msg* packetOf(const plexa::Payload& p) {
  if (auto* r = std::get_if<RadioMsgSentEvent>(&p)) return &r->message;
  if (auto* u = std::get_if<UARTMsgSentEvent>(&p)) return &u->message;
  return nullptr;
}

// The packet's valid data bytes, 0 to 255: `length` of them, at most DATA_LENGTH.
std::vector<unsigned> packetBytes(const ZIR_Msg& m) {
  std::vector<unsigned> out;
  // The cast to unsigned comes first: a byte held as -1 is listed as 255 instead of being
  // sign-extended to a huge number.
  for (size_t i = 0; i < std::min<size_t>(m.length, DATA_LENGTH); i++) out.push_back(static_cast<uint8_t>(m.data[i]));
  return out;
}

// The same as decimal numbers separated by blanks, for CSV and text.
std::string packetData(const ZIR_Msg& m) {
  std::string out;
  for (unsigned b : packetBytes(m)) out += (out.empty() ? "" : " ") + std::to_string(b);
  return out;
}

// The text of any event: a debug message as it is, the others in words.
std::string eventText(const plexa::Event& e) {
  // A debug text may come without a line end, while the other forms end in one; textLine and
  // lineOf even this out.
  if (auto* d = std::get_if<plexa::DebugText>(&e.payload)) return d->text;
  if (auto* i = std::get_if<PlexaInitEvent>(&e.payload)) return "INIT: " + std::to_string(i->numMotes) + " nodes\n";
  if (auto* a = std::get_if<ADCDataReadyEvent>(&e.payload)) {
    return "ADC: port " + std::to_string(a->port) + " data " + std::to_string(a->data) + "\n";
  }
  // Debug, init and ADC payloads have returned by now, so what is left carries a packet and
  // packetOf is not null.
  const ZIR_Msg& m = *packetOf(e.payload);
  // The length printed is the one the packet claims; packetData stops at DATA_LENGTH, so fewer
  // bytes than that may follow.
  return std::string(e.header.msgType == AM_RADIOMSGSENTEVENT ? "RADIO" : "UART") + ": addr " +
         std::to_string(m.addr) + " type " + std::to_string(m.type) + " length " + std::to_string(m.length) +
         " data " + (m.length == 0 ? "none" : packetData(m)) + "\n";
}

// The message without the line end that ends it.
std::string lineOf(const std::string& text) {
  // Takes off one line end at most: "a\n\n" becomes "a\n". readJsonLine puts one back.
  return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

// A field with a comma, a quote or a line break is put in quotes and its own quotes are doubled: a
// "b", c becomes "a ""b"", c". Line breaks inside stay, so one record may span several lines of
// the file.
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The packet's fields in the order of its record, every one a number; data as an array of
// its valid bytes.
Json packetJson(const ZIR_Msg& m) {
  // The keys and their order here are also the CSV columns: csvHeader and csvLine both walk this
  // object. A field added here gets its column by itself, but packetOfJson reads field by field
  // and has to be extended by hand.
  Json j;
  j["addr"] = m.addr;
  j["type"] = m.type;
  j["group"] = m.group;
  j["length"] = m.length;
  j["data"] = packetBytes(m);
  j["crc"] = m.crc;
  j["strength"] = m.strength;
  j["ack"] = m.ack;
  j["time"] = m.time;
  j["sendSecurityMode"] = m.sendSecurityMode;
  j["receiveSecurityMode"] = m.receiveSecurityMode;
  return j;
}

}  // namespace

// An empty cell leaves nothing between its commas: "a", "", "b" gives a,,b. The caller sees to it
// that the number of cells matches the header.
std::string csvRow(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t k = 0; k < cells.size(); k++) {
    if (k > 0) line += ',';
    line += csvField(cells[k]);
  }
  return line + "\n";
}

// Only the first line of a message of several lines gets the time and node in front.
std::string textLine(const plexa::Event& event) {
  std::string text = eventText(event);
  if (text.empty() || text.back() != '\n') text += '\n';
  return "[" + plexa::timeText(event.header.time) + "] " + std::to_string(event.header.moteID) + ": " + text;
}

std::string jsonLine(const plexa::Event& event) {
  Json j;
  j["t"] = event.header.time;
  j["time"] = plexa::timeText(event.header.time);
  j["node"] = event.header.moteID;
  j["type"] = plexa::eventTypeName(event.header.msgType);
  if (auto* d = std::get_if<plexa::DebugText>(&event.payload)) {
    // dump() throws on a string that is not valid UTF-8, and a debug message may hold any bytes,
    // so the text is repaired first.
    j["text"] = validUtf8(lineOf(d->text));
  } else if (auto* i = std::get_if<PlexaInitEvent>(&event.payload)) {
    j["nodes"] = i->numMotes;
  } else if (auto* a = std::get_if<ADCDataReadyEvent>(&event.payload)) {
    j["port"] = a->port;
    j["data"] = a->data;
  } else {
    j["msg"] = packetJson(*packetOf(event.payload));
  }
  return j.dump() + "\n";
}

// The eight fixed names stand in the order of cells 0 to 7 in csvLine and csvNote; change all
// three together. The packet's columns come from an empty packet, used for its keys alone.
std::string csvHeader() {
  std::string h = "t,time,node,type,text,nodes,port,data";
  const Json fields = packetJson(ZIR_Msg{});
  for (const auto& field : fields.items()) h += ",msg." + field.key();
  return h + "\n";
}

std::string csvLine(const plexa::Event& event) {
  std::vector<std::string> cells(8);
  cells[0] = std::to_string(event.header.time);
  cells[1] = plexa::timeText(event.header.time);
  cells[2] = std::to_string(event.header.moteID);
  cells[3] = plexa::eventTypeName(event.header.msgType);
  if (auto* d = std::get_if<plexa::DebugText>(&event.payload)) {
    cells[4] = validUtf8(lineOf(d->text));
  } else if (auto* i = std::get_if<PlexaInitEvent>(&event.payload)) {
    cells[5] = std::to_string(i->numMotes);
  } else if (auto* a = std::get_if<ADCDataReadyEvent>(&event.payload)) {
    cells[6] = std::to_string(a->port);
    cells[7] = std::to_string(a->data);
  }
  if (const ZIR_Msg* m = packetOf(event.payload)) {
    const Json fields = packetJson(*m);
    for (const auto& field : fields.items()) {
      // dump() would write the data as an array, [1,2]; the cell gets "1 2" instead, which needs
      // no quotes.
      cells.push_back(field.key() == "data" ? packetData(*m) : field.value().dump());
    }
  } else {
    // An event without a packet still fills its row: 8 fixed cells and 11 empty ones make the 19
    // columns of the header. The count is taken once, as the keys do not depend on the packet.
    static const size_t packetFields = packetJson(ZIR_Msg{}).size();
    cells.resize(cells.size() + packetFields);
  }
  return csvRow(cells);
}

// Unlike jsonLine, this does not repair the text: `note` has to be valid UTF-8 already, or dump()
// throws. Node 65535 is the highest number that readJsonLine accepts.
std::string jsonNote(int64_t time, const std::string& note) {
  Json j;
  j["t"] = time;
  j["time"] = plexa::timeText(time);
  j["node"] = 0xffff;
  j["type"] = JOINED_TYPE;
  j["text"] = note;
  return j.dump() + "\n";
}

namespace {

// The reader's checks, each saying what the field must be.
struct BadRecord {
  // Becomes the `error` of readJsonLine, which catches this type.
  std::string what;
};

// The reference points into `j`, which has to outlive it.
const Json& field(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) throw BadRecord{std::string("no field \"") + name + "\""};
  return *it;
}

int64_t integer(const Json& j, const char* name, int64_t low, int64_t high) {
  const Json& v = field(j, name);
  int64_t n = 0;
  bool fits = false;
  // The parser keeps a number without a minus sign as unsigned, and is_number_integer() is true
  // for it too, so this case is asked first. Comparing before the cast matters:
  // 9223372036854775808 would turn negative as int64_t, but is found above `high` here. `high`
  // itself must not be negative, or its cast would let everything through.
  if (v.is_number_unsigned()) {
    fits = v.get<uint64_t>() <= static_cast<uint64_t>(high);
    n = static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
    fits = n <= high;
  }
  // A fraction, even 1.0, or a value that is no number passes neither branch above and is refused
  // with `fits` still false.
  if (!fits || n < low) {
    throw BadRecord{std::string(name) + " must be an integer from " + std::to_string(low) +
                    (high == INT64_MAX ? std::string(" up") : " to " + std::to_string(high))};
  }
  return n;
}

std::string text(const Json& j, const char* name) {
  const Json& v = field(j, name);
  if (!v.is_string()) throw BadRecord{std::string(name) + " must be a string"};
  return v.get<std::string>();
}

ZIR_Msg packetOfJson(const Json& j) {
  if (!j.is_object()) throw BadRecord{"msg must be an object"};
  ZIR_Msg m{};
  m.addr = static_cast<uint16_t>(integer(j, "addr", 0, 65535));
  m.type = static_cast<uint8_t>(integer(j, "type", 0, 255));
  m.group = static_cast<uint8_t>(integer(j, "group", 0, 255));
  m.length = static_cast<uint8_t>(integer(j, "length", 0, 255));
  const Json& data = field(j, "data");
  // The same limit as in packetBytes: a packet that claims more than DATA_LENGTH bytes was written
  // with DATA_LENGTH of them, and has to read back with its claimed length unchanged.
  size_t want = std::min<size_t>(m.length, DATA_LENGTH);
  if (!data.is_array() || data.size() != want) {
    throw BadRecord{"msg.data must be an array of " + std::to_string(want) + " bytes, as many as its length"};
  }
  for (size_t i = 0; i < want; i++) {
    const Json& b = data[i];
    // An unsigned number too big for int64_t comes out of get() negative, so the test against 0
    // refuses it as well.
    if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) {
      throw BadRecord{"msg.data must hold bytes, integers from 0 to 255"};
    }
    // The reverse of packetBytes: 255 is stored as -1.
    m.data[i] = static_cast<int8_t>(static_cast<uint8_t>(b.get<int64_t>()));
  }
  m.crc = static_cast<uint16_t>(integer(j, "crc", 0, 65535));
  m.strength = static_cast<uint16_t>(integer(j, "strength", 0, 65535));
  m.ack = static_cast<uint8_t>(integer(j, "ack", 0, 255));
  m.time = static_cast<uint16_t>(integer(j, "time", 0, 65535));
  m.sendSecurityMode = static_cast<uint8_t>(integer(j, "sendSecurityMode", 0, 255));
  m.receiveSecurityMode = static_cast<uint8_t>(integer(j, "receiveSecurityMode", 0, 255));
  return m;
}

// Joins several lambdas into one object with an overload for each, from which std::visit picks by
// the type the payload holds.
template <class... F>
struct Cases : F... {
  using F::operator()...;
};
// Lets Cases{...} work out its base types from the lambdas it is given.
template <class... F>
Cases(F...) -> Cases<F...>;

}  // namespace

// Returns false with the reason in `error`. `out` is then not to be used: it is untouched when the
// line is no JSON object, and reset and partly filled when a field is bad.
bool readJsonLine(std::string_view line, Record& out, std::string& error) {
  // The last argument turns parse exceptions off; a malformed line comes back as a discarded
  // value.
  Json j = Json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded()) {
    error = "not JSON";
    return false;
  }
  if (!j.is_object()) {
    error = "not a JSON object";
    return false;
  }
  try {
    out = Record{};
    out.time = integer(j, "t", 0, INT64_MAX);
    const auto node = static_cast<uint16_t>(integer(j, "node", 0, 65535));
    const std::string type = text(j, "type");
    // A late-join note is no event of the run: it ends here with `note` filled and `event` not
    // assigned.
    if (type == JOINED_TYPE) {
      out.note = text(j, "text");
      return true;
    }
    const int number = plexa::eventTypeNumber(type);
    if (number < 0) throw BadRecord{"unknown record type " + plexa::quoted(type)};
    // The type's number decides which alternative the payload holds, and so which case below reads
    // the fields.
    plexa::Payload payload = *plexa::payloadOfType(static_cast<uint16_t>(number));
    // One case an event type: a type added to the protocol does not compile until it has its own.
    std::visit(Cases{
                   [&](plexa::DebugText& d) { d.text = text(j, "text") + "\n"; },
                   [&](RadioMsgSentEvent& r) { r.message = packetOfJson(field(j, "msg")); },
                   [&](UARTMsgSentEvent& u) { u.message = packetOfJson(field(j, "msg")); },
                   [&](ADCDataReadyEvent& a) {
                     a.port = static_cast<uint8_t>(integer(j, "port", 0, 255));
                     a.data = static_cast<uint16_t>(integer(j, "data", 0, 65535));
                   },
                   [&](PlexaInitEvent& i) { i.numMotes = static_cast<int32_t>(integer(j, "nodes", INT32_MIN, INT32_MAX)); },
               },
               payload);
    const auto msgType = static_cast<uint16_t>(number);
    // The payload size follows from the type, as the record does not carry one.
    out.event = plexa::Event{GuiMsg{msgType, node, out.time, static_cast<uint16_t>(eventPayloadSize(msgType))},
                             std::move(payload)};
    return true;
  } catch (const BadRecord& bad) {
    error = bad.what;
    return false;
  }
}

// Padded to the full width of the header, like a row without a packet.
std::string csvNote(int64_t time, const std::string& note) {
  std::vector<std::string> cells(8 + packetJson(ZIR_Msg{}).size());
  cells[0] = std::to_string(time);
  cells[1] = plexa::timeText(time);
  cells[2] = "65535";
  cells[3] = JOINED_TYPE;
  cells[4] = note;
  return csvRow(cells);
}

int openExclusive(const std::string& path) {
  // Opened without O_TRUNC, which would empty the file before the lock below shows whether someone
  // else is writing it. The lock belongs to the open descriptor and goes when that is closed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw RunError("cannot write " + path + ": " + std::strerror(errno));
  // Only a regular file is locked and emptied: a FIFO or a device (/dev/null, a terminal)
  // is written as it is, and other programs share it.
  struct stat st {};
  if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) return fd;
  int err = 0;
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK rather than wait for the other writer
  // to finish.
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
    err = errno;
  } else if (::ftruncate(fd, 0) < 0) {  // emptied only once it is ours
    err = errno;
  }
  // The reason was kept in `err` because close() may overwrite errno.
  if (err != 0) {
    ::close(fd);
    if (err == EWOULDBLOCK) throw RunError("cannot write " + path + ": another plexa-ctl is writing it");
    throw RunError("cannot write " + path + ": " + std::strerror(err));
  }
  return fd;
}

// "-" is descriptor 1 as it stands, neither locked nor emptied.
RecordFile::RecordFile(const std::string& path) : name_(path == "-" ? "standard output" : path) {
  fd_ = path == "-" ? 1 : openExclusive(path);
}

RecordFile::~RecordFile() {
  // Skips the standard streams, and the -1 that close() leaves behind. A failure here goes
  // unreported, so call close() first when the result matters.
  if (fd_ > 2) ::close(fd_);
}

// Nothing is buffered in the program: when this returns, the kernel has the whole record. A short
// write goes on from `done`, and one interrupted by a signal is tried again.
void RecordFile::write(const std::string& record) {
  size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno; it counts as EIO, so that the loop cannot spin.
    if (n <= 0) throw RunError("cannot write " + name_ + ": " + std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
}

void RecordFile::close() {
  // Some write errors show up only on closing, so the result is checked.
  if (fd_ > 2 && ::close(fd_) < 0) {
    // Cleared before the throw, or the destructor would close the same number a second time.
    fd_ = -1;
    throw RunError("cannot write " + name_ + ": " + std::strerror(errno));
  }
  fd_ = -1;
}

namespace {

enum class Format { jsonl, csv, vcd };

// The suffix is compared with its case, and something has to stand before it: ".csv" alone has no
// format.
std::optional<Format> formatOf(const std::string& path) {
  auto ends = [&](const char* suffix) {
    size_t n = std::strlen(suffix);
    return path.size() > n && path.compare(path.size() - n, n, suffix) == 0;
  };
  if (ends(".jsonl")) return Format::jsonl;
  if (ends(".csv")) return Format::csv;
  if (ends(".vcd")) return Format::vcd;
  return std::nullopt;
}

// JSON lines or CSV: a record an event, the late-join note first.
class LineOutput : public Output {
 public:
  // The header is written on opening, so a run without events leaves a CSV file with its header
  // and a JSON file that is empty.
  LineOutput(const std::string& path, bool csv) : file_(path), csv_(csv) {
    if (csv_) file_.write(csvHeader());
  }
  void event(const plexa::Event& e) override {
    if (first_) {
      first_ = false;
      // The note carries the time of the event it precedes, which keeps the times in the file from
      // stepping back.
      if (auto late = lateJoin(e)) file_.write(csv_ ? csvNote(e.header.time, *late) : jsonNote(e.header.time, *late));
    }
    file_.write(csv_ ? csvLine(e) : jsonLine(e));
  }
  void finish() override { file_.close(); }

 private:
  RecordFile file_;
  bool csv_;
  bool first_ = true;
};

class VcdOutput : public Output {
 public:
  explicit VcdOutput(const std::string& path) : writer_(path, std::nullopt) {}
  void event(const plexa::Event& e) override { writer_.event(e); }
  void finish() override { writer_.finish(); }
  void check() override { checkLeds(writer_); }

 private:
  VcdWriter writer_;
};

}  // namespace

void checkOutputs(const std::vector<std::string>& paths) {
  for (auto p = paths.begin(); p != paths.end(); ++p) {
    if (!formatOf(*p)) {
      throw UsageError("record: a FILE ends in .jsonl (JSON lines), .csv or .vcd, not " + plexa::quoted(*p));
    }
    // Looks only among the paths before this one, so a path does not match itself. Names are
    // compared as spelled: "a.csv" and "./a.csv" pass here, and the lock in openExclusive refuses
    // the second.
    if (std::find(paths.begin(), p, *p) != p) throw UsageError("record: " + plexa::quoted(*p) + " is named twice");
  }
}

std::vector<std::unique_ptr<Output>> openOutputs(const std::vector<std::string>& paths) {
  // All names are checked before the first file is opened, as opening empties it; this is also why
  // formatOf can be dereferenced below. Should a later file fail to open, those already in `out`
  // are closed on the way out.
  checkOutputs(paths);
  std::vector<std::unique_ptr<Output>> out;
  for (const auto& p : paths) {
    Format f = *formatOf(p);
    if (f == Format::vcd) {
      out.push_back(std::make_unique<VcdOutput>(p));
    } else {
      out.push_back(std::make_unique<LineOutput>(p, f == Format::csv));
    }
  }
  return out;
}

// A bad pattern becomes a usage error, exit status 2, instead of a regex_error.
std::regex parseRegex(const std::string& text) {
  try {
    return std::regex(text);
  } catch (const std::regex_error& e) {
    throw UsageError("--grep: bad regular expression " + plexa::quoted(text) + ": " + e.what());
  }
}

int watch(const Options& options, bool json, const WatchFilter& filter) {
  auto events = take(plexa::EventConnection::connect(options.connect()));
  RecordFile out("-");
  Followed run = follow(events, options, [&](const plexa::Event& e) {
    // The range is tested first because the node list has entries only below ZIRNODES. An event
    // from a number beyond it is dropped when nodes were chosen and shown when they were not.
    if (filter.nodes && (e.header.moteID >= ZIRNODES || !(*filter.nodes)[e.header.moteID])) return Next::more;
    // The pattern is matched against the event's text, with `json` too; the time and node that
    // textLine puts in front are not searched.
    if (filter.grep && !std::regex_search(eventText(e), *filter.grep)) return Next::more;
    out.write(json ? jsonLine(e) : textLine(e));
    return Next::more;
  });
  check(run);
  return EXIT_DONE;
}

int record(const Options& options, const std::vector<std::string>& paths) {
  // A bad name is refused before the simulator is contacted.
  checkOutputs(paths);
  // Connected first, so that with nobody listening older files stay as they were; with
  // -gui the run waits for this connection's acknowledgements, so nothing is missed.
  auto events = take(plexa::EventConnection::connect(options.connect()));
  auto outputs = openOutputs(paths);
  Followed run = follow(events, options, [&](const plexa::Event& e) {
    for (auto& o : outputs) o->event(e);
    return Next::more;
  });
  // What was followed is written out whole, however the following ended.
  for (auto& o : outputs) o->finish();
  // Throws when the stream broke, hence after the loop that finishes the outputs. Their own checks
  // come last, so a broken run is reported ahead of them.
  check(run);
  for (auto& o : outputs) o->check();
  return EXIT_DONE;
}

}  // namespace ctl
