// `plexa-ctl watch` and `plexa-ctl record`.
#include "tools/ctl_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "client/plexa/node_state.h"
#include "tools/ctl_vcd.h"

namespace ctl {

namespace {

using Json = nlohmann::ordered_json;  // fields stay in the order they are written

const ZIR_Msg* packetOf(const plexa::Payload& p) {
  if (auto* r = std::get_if<RadioMsgSentEvent>(&p)) return &r->message;
  if (auto* u = std::get_if<UARTMsgSentEvent>(&p)) return &u->message;
  if (auto* f = std::get_if<FrameEvent>(&p)) return &f->packet;
  return nullptr;
}

// The kinds of a request or a beginning, by their names.
std::vector<std::string> kindNames(uint16_t kinds) {
  std::vector<std::string> out;
  for (size_t i = 0; i < std::size(plexa::RECORD_KIND_NAMES); i++) {
    if ((kinds >> i & 1) != 0) out.emplace_back(plexa::RECORD_KIND_NAMES[i]);
  }
  return out;
}

// A number as JSON writes it: a whole number without a fraction, NaN and the infinities as null.
nlohmann::ordered_json numberJson(double v) {
  if (!std::isfinite(v)) return nullptr;
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) return static_cast<int64_t>(v);
  return v;
}

// The same for CSV and text: "nan" and "inf" where JSON has null.
std::string numberText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string nodeText(uint16_t node) { return node == ATTRIBUTE_NO_NODE ? "none" : std::to_string(node); }

// An attribute's value as text: a number, a text in quotes, a node or "none".
std::string attributeText(const plexa::NodeAttribute& a) {
  if (a.kind == ATTRIBUTE_TEXT) return plexa::quoted(a.text, ATTRIBUTE_TEXT_BYTES);
  if (a.kind == ATTRIBUTE_NODE) return nodeText(a.node);
  return numberText(a.number);
}

std::string valuesText(const std::vector<double>& values) {
  std::string out;
  for (double v : values) out += (out.empty() ? "" : " ") + numberText(v);
  return out;
}

// The packet's valid data bytes, 0 to 255: `length` of them, at most DATA_LENGTH.
std::vector<unsigned> packetBytes(const ZIR_Msg& m) {
  std::vector<unsigned> out;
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
std::string packetText(const ZIR_Msg& m) {
  return "addr " + std::to_string(m.addr) + " type " + std::to_string(m.type) + " length " + std::to_string(m.length) +
         " data " + (m.length == 0 ? "none" : packetData(m));
}

std::string eventText(const plexa::Event& e) {
  if (auto* d = std::get_if<plexa::DebugText>(&e.payload)) return d->text;
  if (auto* i = std::get_if<PlexaInitEvent>(&e.payload)) return "INIT: " + std::to_string(i->numMotes) + " nodes\n";
  if (auto* a = std::get_if<ADCDataReadyEvent>(&e.payload)) {
    return "ADC: port " + std::to_string(a->port) + " data " + std::to_string(a->data) + "\n";
  }
  if (auto* b = std::get_if<RecordsBeginEvent>(&e.payload)) {
    std::string kinds;
    for (const auto& k : kindNames(b->kinds)) kinds += " " + k;
    return "RECORDS:" + kinds + ((b->kinds & RECORD_FIGURES) != 0 ? ", figures every " + std::to_string(b->figureInterval) + " ms" : "") + "\n";
  }
  if (auto* f = std::get_if<FrameEvent>(&e.payload)) {
    return "FRAME " + std::to_string(f->frame) + ": " + std::to_string(f->bits) + " bits, reaches " +
           std::to_string(f->reached) + ", " + packetText(f->packet) + "\n";
  }
  if (auto* r = std::get_if<ReceptionEvent>(&e.payload)) {
    return "RECEPTION of frame " + std::to_string(r->frame) + " from " + std::to_string(r->sender) + ": " +
           plexa::nameOf(plexa::RECEPTION_NAMES, r->outcome) + "\n";
  }
  if (auto* r = std::get_if<RadioStateEvent>(&e.payload)) {
    return std::string("RADIO STATE: ") + plexa::nameOf(plexa::RADIO_STATE_NAMES, r->state) + "\n";
  }
  if (auto* a = std::get_if<plexa::NodeAttribute>(&e.payload)) {
    return "ATTRIBUTE " + a->name + (a->kind == ATTRIBUTE_NODE ? " -> " : " = ") + attributeText(*a) + "\n";
  }
  if (auto* f = std::get_if<plexa::FigureValues>(&e.payload)) {
    return "FIGURE " + f->module + "." + f->name + " (" + plexa::nameOf(plexa::FIGURE_KIND_NAMES, f->kind) + "): " +
           valuesText(f->values) + "\n";
  }
  const ZIR_Msg& m = *packetOf(e.payload);
  return std::string(e.header.msgType == AM_RADIOMSGSENTEVENT ? "RADIO" : "UART") + ": " + packetText(m) + "\n";
}

// The message without the line end that ends it.
std::string lineOf(const std::string& text) {
  return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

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

std::string csvRow(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t k = 0; k < cells.size(); k++) {
    if (k > 0) line += ',';
    line += csvField(cells[k]);
  }
  return line + "\n";
}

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
    j["text"] = validUtf8(lineOf(d->text));
  } else if (auto* i = std::get_if<PlexaInitEvent>(&event.payload)) {
    j["nodes"] = i->numMotes;
  } else if (auto* a = std::get_if<ADCDataReadyEvent>(&event.payload)) {
    j["port"] = a->port;
    j["data"] = a->data;
  } else if (auto* b = std::get_if<RecordsBeginEvent>(&event.payload)) {
    j["kinds"] = kindNames(b->kinds);
    j["interval"] = b->figureInterval;
  } else if (auto* f = std::get_if<FrameEvent>(&event.payload)) {
    j["frame"] = f->frame;
    j["bits"] = f->bits;
    j["reached"] = f->reached;
    j["msg"] = packetJson(f->packet);
  } else if (auto* r = std::get_if<ReceptionEvent>(&event.payload)) {
    j["frame"] = r->frame;
    j["sender"] = r->sender;
    j["outcome"] = plexa::nameOf(plexa::RECEPTION_NAMES, r->outcome);
  } else if (auto* r = std::get_if<RadioStateEvent>(&event.payload)) {
    j["state"] = plexa::nameOf(plexa::RADIO_STATE_NAMES, r->state);
  } else if (auto* a = std::get_if<plexa::NodeAttribute>(&event.payload)) {
    j["name"] = validUtf8(a->name);
    j["kind"] = plexa::nameOf(plexa::ATTRIBUTE_KIND_NAMES, a->kind);
    if (a->kind == ATTRIBUTE_TEXT) {
      j["value"] = validUtf8(a->text);
    } else if (a->kind == ATTRIBUTE_NODE) {
      j["value"] = a->node == ATTRIBUTE_NO_NODE ? Json(nullptr) : Json(a->node);
    } else {
      j["value"] = numberJson(a->number);
    }
    j["cut"] = a->cut;
    j["cuts"] = a->cuts;
  } else if (auto* f = std::get_if<plexa::FigureValues>(&event.payload)) {
    j["module"] = validUtf8(f->module);
    j["name"] = validUtf8(f->name);
    j["kind"] = plexa::nameOf(plexa::FIGURE_KIND_NAMES, f->kind);
    j["cut"] = f->cut;
    Json values = Json::array();
    for (double v : f->values) values.push_back(numberJson(v));
    j["values"] = std::move(values);
  } else {
    j["msg"] = packetJson(*packetOf(event.payload));
  }
  return j.dump() + "\n";
}

namespace {
// The records' columns, after the packet's.
constexpr const char* RECORD_COLUMNS[] = {"frame", "bits", "reached", "sender", "outcome", "state", "name",
                                          "kind",  "value", "cut",    "cuts",   "module",  "values", "kinds",
                                          "interval"};
enum RecordColumn { FRAME, BITS, REACHED, SENDER, OUTCOME, STATE, NAME, KIND, VALUE, CUT, CUTS, MODULE, VALUES, KINDS, INTERVAL };

std::vector<std::string> recordCells(const plexa::Payload& p) {
  std::vector<std::string> c(std::size(RECORD_COLUMNS));
  if (auto* b = std::get_if<RecordsBeginEvent>(&p)) {
    for (const auto& k : kindNames(b->kinds)) c[KINDS] += (c[KINDS].empty() ? "" : " ") + k;
    c[INTERVAL] = std::to_string(b->figureInterval);
  } else if (auto* f = std::get_if<FrameEvent>(&p)) {
    c[FRAME] = std::to_string(f->frame);
    c[BITS] = std::to_string(f->bits);
    c[REACHED] = std::to_string(f->reached);
  } else if (auto* r = std::get_if<ReceptionEvent>(&p)) {
    c[FRAME] = std::to_string(r->frame);
    c[SENDER] = std::to_string(r->sender);
    c[OUTCOME] = plexa::nameOf(plexa::RECEPTION_NAMES, r->outcome);
  } else if (auto* r = std::get_if<RadioStateEvent>(&p)) {
    c[STATE] = plexa::nameOf(plexa::RADIO_STATE_NAMES, r->state);
  } else if (auto* a = std::get_if<plexa::NodeAttribute>(&p)) {
    c[NAME] = validUtf8(a->name);
    c[KIND] = plexa::nameOf(plexa::ATTRIBUTE_KIND_NAMES, a->kind);
    c[VALUE] = a->kind == ATTRIBUTE_TEXT ? validUtf8(a->text) : a->kind == ATTRIBUTE_NODE ? nodeText(a->node) : numberText(a->number);
    c[CUT] = std::to_string(a->cut);
    c[CUTS] = std::to_string(a->cuts);
  } else if (auto* f = std::get_if<plexa::FigureValues>(&p)) {
    c[MODULE] = validUtf8(f->module);
    c[NAME] = validUtf8(f->name);
    c[KIND] = plexa::nameOf(plexa::FIGURE_KIND_NAMES, f->kind);
    c[CUT] = f->cut ? "1" : "0";
    c[VALUES] = valuesText(f->values);
  }
  return c;
}
}  // namespace

std::string csvHeader() {
  std::string h = "t,time,node,type,text,nodes,port,data";
  const Json fields = packetJson(ZIR_Msg{});
  for (const auto& field : fields.items()) h += ",msg." + field.key();
  for (const char* column : RECORD_COLUMNS) h += std::string(",") + column;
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
      cells.push_back(field.key() == "data" ? packetData(*m) : field.value().dump());
    }
  } else {
    static const size_t packetFields = packetJson(ZIR_Msg{}).size();
    cells.resize(cells.size() + packetFields);
  }
  std::vector<std::string> records = recordCells(event.payload);
  cells.insert(cells.end(), records.begin(), records.end());
  return csvRow(cells);
}

std::string jsonNote(int64_t time, const std::string& note) {
  Json j;
  j["t"] = time;
  j["time"] = plexa::timeText(time);
  j["node"] = 0xffff;
  j["type"] = "joined";
  j["text"] = note;
  return j.dump() + "\n";
}

std::string csvNote(int64_t time, const std::string& note) {
  std::vector<std::string> cells(8 + packetJson(ZIR_Msg{}).size() + std::size(RECORD_COLUMNS));
  cells[0] = std::to_string(time);
  cells[1] = plexa::timeText(time);
  cells[2] = "65535";
  cells[3] = "joined";
  cells[4] = note;
  return csvRow(cells);
}

int openExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw RunError("cannot write " + path + ": " + std::strerror(errno));
  // Only a regular file is locked and emptied: a FIFO or a device (/dev/null, a terminal)
  // is written as it is, and other programs share it.
  struct stat st {};
  if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) return fd;
  int err = 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
    err = errno;
  } else if (::ftruncate(fd, 0) < 0) {  // emptied only once it is ours
    err = errno;
  }
  if (err != 0) {
    ::close(fd);
    if (err == EWOULDBLOCK) throw RunError("cannot write " + path + ": another plexa-ctl is writing it");
    throw RunError("cannot write " + path + ": " + std::strerror(err));
  }
  return fd;
}

RecordFile::RecordFile(const std::string& path) : name_(path == "-" ? "standard output" : path) {
  fd_ = path == "-" ? 1 : openExclusive(path);
}

RecordFile::~RecordFile() {
  if (fd_ > 2) ::close(fd_);
}

void RecordFile::write(const std::string& record) {
  size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw RunError("cannot write " + name_ + ": " + std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
}

void RecordFile::close() {
  if (fd_ > 2 && ::close(fd_) < 0) {
    fd_ = -1;
    throw RunError("cannot write " + name_ + ": " + std::strerror(errno));
  }
  fd_ = -1;
}

namespace {

enum class Format { jsonl, csv, vcd };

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
  LineOutput(const std::string& path, bool csv) : file_(path), csv_(csv) {
    if (csv_) file_.write(csvHeader());
  }
  void event(const plexa::Event& e) override {
    if (first_) {
      first_ = false;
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
    if (std::find(paths.begin(), p, *p) != p) throw UsageError("record: " + plexa::quoted(*p) + " is named twice");
  }
}

std::vector<std::unique_ptr<Output>> openOutputs(const std::vector<std::string>& paths) {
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

std::regex parseRegex(const std::string& text) {
  try {
    return std::regex(text);
  } catch (const std::regex_error& e) {
    throw UsageError("--grep: bad regular expression " + plexa::quoted(text) + ": " + e.what());
  }
}

int watch(const Options& options, bool json, const WatchFilter& filter) {
  auto events = take(plexa::EventConnection::connect(options.connect()));
  askForRecords(events, options);
  RecordFile out("-");
  Followed run = follow(events, options, [&](const plexa::Event& e) {
    if (filter.nodes && (e.header.moteID >= ZIRNODES || !(*filter.nodes)[e.header.moteID])) return Next::more;
    if (filter.grep && !std::regex_search(eventText(e), *filter.grep)) return Next::more;
    out.write(json ? jsonLine(e) : textLine(e));
    return Next::more;
  });
  check(run);
  return EXIT_DONE;
}

int record(const Options& options, const std::vector<std::string>& paths) {
  checkOutputs(paths);
  // Connected first, so that with nobody listening older files stay as they were; with
  // -gui the run waits for this connection's acknowledgements, so nothing is missed.
  auto events = take(plexa::EventConnection::connect(options.connect()));
  askForRecords(events, options);
  auto outputs = openOutputs(paths);
  Followed run = follow(events, options, [&](const plexa::Event& e) {
    for (auto& o : outputs) o->event(e);
    return Next::more;
  });
  // What was followed is written out whole, however the following ended.
  for (auto& o : outputs) o->finish();
  check(run);
  for (auto& o : outputs) o->check();
  return EXIT_DONE;
}

}  // namespace ctl
