// `plexa-ctl watch` and `plexa-ctl record`: events as lines for people, JSON lines, CSV or
// a value change dump. Every record is written with one system call as soon as it is made,
// so a reader sees it at once and a recorder that is killed loses at most its last line.
#pragma once

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "client/plexa/client.h"
#include "tools/ctl_common.h"

namespace ctl {

// "[h:m:s.ffffffff] NODE: TEXT", ending in one newline.
std::string textLine(const plexa::Event& event);
// One JSON object and a newline: t, time, node, type, then text | nodes | port, data | msg.
// A debug text is written without its final line end: that ends the message, it is not in it.
std::string jsonLine(const plexa::Event& event);
// The same fields as CSV (RFC 4180 quoting): a header row, then one row an event, each
// ending in a bare \n.
std::string csvHeader();
std::string csvLine(const plexa::Event& event);
std::string csvRow(const std::vector<std::string>& cells);  // any cells, the same quoting
// The record that says a recording began after its run: type "joined", the note as its text.
std::string jsonNote(int64_t time, const std::string& note);
std::string csvNote(int64_t time, const std::string& note);

// The type of the note. Every other record's type is its event's one name
// (plexa::eventTypeName); a reader of recordings knows these types and no others.
inline constexpr const char* JOINED_TYPE = "joined";

// One JSON line read back: an event, or the note (no event, its text in `note`).
struct Record {
  int64_t time = 0;
  std::optional<plexa::Event> event;
  std::string note;
};
// Reads one line as jsonLine or jsonNote wrote it, without its newline. A debug text gets
// back the line end that ended it. False, with `error` saying what is wrong with the line
// ("t must be ..."), for a line that is not such a record.
bool readJsonLine(std::string_view line, Record& out, std::string& error);

// Opens a file for writing. A regular file is ours alone: an flock taken without waiting,
// then the file emptied; one that another recorder holds is refused and left as it is.
// Throws RunError.
int openExclusive(const std::string& path);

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
  std::string name_;  // as messages name it
  int fd_;
};

// One output of `record` (and of `play --record`), chosen by the file's suffix.
class Output {
 public:
  virtual ~Output() = default;
  virtual void event(const plexa::Event& event) = 0;
  // Writes what is still due and closes the file; throws RunError when it cannot.
  virtual void finish() = 0;
  // After a run followed whole: throws RunError when the output could say nothing of it.
  virtual void check() {}
};

// Every path has a known suffix, none is named twice. Throws UsageError.
void checkOutputs(const std::vector<std::string>& paths);
// Checks the paths, then opens them all.
std::vector<std::unique_ptr<Output>> openOutputs(const std::vector<std::string>& paths);

struct WatchFilter {
  std::optional<std::vector<bool>> nodes;  // by header node
  std::optional<std::regex> grep;          // searched in the event's text
};

// --grep's expression, ECMAScript syntax. Throws UsageError.
std::regex parseRegex(const std::string& text);

int watch(const Options& options, bool json, const WatchFilter& filter);
int record(const Options& options, const std::vector<std::string>& paths);

}  // namespace ctl
