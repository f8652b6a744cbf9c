// `plexa-ctl watch` and `plexa-ctl record`: events as lines for people, JSON lines or CSV.
// Every record is written with one system call as soon as it is made, so a reader sees
// it at once and a recorder that is killed loses at most its last line.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "client/plexa/client.h"
#include "tools/ctl_common.h"

namespace ctl {

// "[h:m:s.ffffffff] NODE: TEXT", ending in one newline.
std::string textLine(const plexa::Event& event);
// One JSON object and a newline: t, time, node, type, then text | nodes | port, data | msg.
std::string jsonLine(const plexa::Event& event);
// The same fields as CSV, RFC 4180: a header row, then one row an event, CRLF after each.
std::string csvHeader();
std::string csvLine(const plexa::Event& event);

// A file written a whole record at a time; "-" is standard output.
class RecordFile {
 public:
  explicit RecordFile(const std::string& path);
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile();
  void write(const std::string& record);
  void close();

 private:
  std::string path_;
  int fd_;
};

struct WatchFilter {
  std::optional<std::vector<bool>> nodes;  // by header node
  std::optional<std::regex> grep;          // searched in the event's text
};

// --grep's expression, ECMAScript syntax. Throws UsageError.
std::regex parseRegex(const std::string& text);

int watch(const Options& options, bool json, const WatchFilter& filter);
int record(const Options& options, const std::string& path);

}  // namespace ctl
