// `plexa-ctl watch` and `plexa-ctl record`.
#include "tools/ctl_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "client/plexa/node_state.h"

namespace ctl {

namespace {

using Json = nlohmann::ordered_json;  // fields stay in the order they are written

std::string hexOf(const int8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    auto b = static_cast<uint8_t>(data[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

const ZIR_Msg* packetOf(const plexa::Payload& p) {
  if (auto* r = std::get_if<RadioMsgSentEvent>(&p)) return &r->message;
  if (auto* u = std::get_if<UARTMsgSentEvent>(&p)) return &u->message;
  return nullptr;
}

// The packet's valid data bytes: `length` of them, at most DATA_LENGTH.
std::string packetData(const ZIR_Msg& m) { return hexOf(m.data, std::min<size_t>(m.length, DATA_LENGTH)); }

// The text of any event: a debug message as it is, the others in words.
std::string eventText(const plexa::Event& e) {
  if (auto* d = std::get_if<plexa::DebugText>(&e.payload)) return d->text;
  if (auto* i = std::get_if<PlexaInitEvent>(&e.payload)) return "INIT: " + std::to_string(i->numMotes) + " nodes\n";
  if (auto* a = std::get_if<ADCDataReadyEvent>(&e.payload)) {
    return "ADC: port " + std::to_string(a->port) + " data " + std::to_string(a->data) + "\n";
  }
  const ZIR_Msg& m = *packetOf(e.payload);
  return std::string(e.header.msgType == AM_RADIOMSGSENTEVENT ? "RADIO" : "UART") + ": addr " +
         std::to_string(m.addr) + " type " + std::to_string(m.type) + " length " + std::to_string(m.length) +
         " data " + packetData(m) + "\n";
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

// The packet's fields in the order of its record; data as hexadecimal text.
Json packetJson(const ZIR_Msg& m) {
  Json j;
  j["addr"] = m.addr;
  j["type"] = m.type;
  j["group"] = m.group;
  j["length"] = m.length;
  j["data"] = packetData(m);
  j["crc"] = m.crc;
  j["strength"] = m.strength;
  j["ack"] = m.ack;
  j["time"] = m.time;
  j["sendSecurityMode"] = m.sendSecurityMode;
  j["receiveSecurityMode"] = m.receiveSecurityMode;
  return j;
}

}  // namespace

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
    j["text"] = d->text;
  } else if (auto* i = std::get_if<PlexaInitEvent>(&event.payload)) {
    j["nodes"] = i->numMotes;
  } else if (auto* a = std::get_if<ADCDataReadyEvent>(&event.payload)) {
    j["port"] = a->port;
    j["data"] = a->data;
  } else {
    j["msg"] = packetJson(*packetOf(event.payload));
  }
  // Debug texts are the simulator's bytes; a byte that is not UTF-8 becomes U+FFFD
  // rather than ending the recording.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string csvHeader() {
  std::string h = "t,time,node,type,text,nodes,port,data";
  const Json fields = packetJson(ZIR_Msg{});
  for (const auto& field : fields.items()) h += ",msg." + field.key();
  return h + "\r\n";
}

std::string csvLine(const plexa::Event& event) {
  std::vector<std::string> cells(8);
  cells[0] = std::to_string(event.header.time);
  cells[1] = plexa::timeText(event.header.time);
  cells[2] = std::to_string(event.header.moteID);
  cells[3] = plexa::eventTypeName(event.header.msgType);
  if (auto* d = std::get_if<plexa::DebugText>(&event.payload)) {
    cells[4] = d->text;
  } else if (auto* i = std::get_if<PlexaInitEvent>(&event.payload)) {
    cells[5] = std::to_string(i->numMotes);
  } else if (auto* a = std::get_if<ADCDataReadyEvent>(&event.payload)) {
    cells[6] = std::to_string(a->port);
    cells[7] = std::to_string(a->data);
  }
  if (const ZIR_Msg* m = packetOf(event.payload)) {
    const Json fields = packetJson(*m);
    for (const auto& field : fields.items()) {
      cells.push_back(field.value().is_string() ? field.value().get<std::string>() : field.value().dump());
    }
  } else {
    static const size_t packetFields = packetJson(ZIR_Msg{}).size();
    cells.resize(cells.size() + packetFields);
  }
  std::string line;
  for (size_t k = 0; k < cells.size(); k++) {
    if (k > 0) line += ',';
    line += csvField(cells[k]);
  }
  return line + "\r\n";
}

RecordFile::RecordFile(const std::string& path) : path_(path) {
  fd_ = path == "-" ? 1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw RunError("cannot write " + path + ": " + std::strerror(errno));
}

RecordFile::~RecordFile() {
  if (fd_ > 2) ::close(fd_);
}

void RecordFile::write(const std::string& record) {
  size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw RunError("cannot write " + path_ + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

void RecordFile::close() {
  if (fd_ > 2 && ::close(fd_) < 0) {
    fd_ = -1;
    throw RunError("cannot write " + path_ + ": " + std::strerror(errno));
  }
  fd_ = -1;
}

std::regex parseRegex(const std::string& text) {
  try {
    return std::regex(text);
  } catch (const std::regex_error& e) {
    throw UsageError("--grep: bad regular expression \"" + text + "\": " + e.what());
  }
}

int watch(const Options& options, bool json, const WatchFilter& filter) {
  auto events = take(plexa::EventConnection::connect(options.connect()));
  RecordFile out("-");
  follow(events, options, [&](const plexa::Event& e) {
    if (filter.nodes && (e.header.moteID >= ZIRNODES || !(*filter.nodes)[e.header.moteID])) return true;
    if (filter.grep && !std::regex_search(eventText(e), *filter.grep)) return true;
    out.write(json ? jsonLine(e) : textLine(e));
    return true;
  });
  return EXIT_DONE;
}

int record(const Options& options, const std::string& path) {
  bool csv = path.size() >= 4 && path.compare(path.size() - 4, 4, ".csv") == 0;
  bool jsonl = path.size() >= 6 && path.compare(path.size() - 6, 6, ".jsonl") == 0;
  if (!csv && !jsonl) throw UsageError("record: FILE must end in .jsonl (JSON lines) or .csv, not " + path);
  // Connected first, so that with nobody listening an older file stays as it was; with
  // -gui the run waits for this connection's acknowledgements, so nothing is missed.
  auto events = take(plexa::EventConnection::connect(options.connect()));
  RecordFile out(path);
  if (csv) out.write(csvHeader());
  follow(events, options, [&](const plexa::Event& e) {
    out.write(csv ? csvLine(e) : jsonLine(e));
    return true;
  });
  out.close();
  return EXIT_DONE;
}

}  // namespace ctl
