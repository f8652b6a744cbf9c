// Reading a recording line by line: each line one record, read by the recorder's own reader.
#include "web/replay.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tools/ctl_record.h"
#include "web/run_state.h"

namespace web {

namespace {

// The least a record takes in the history (16 bytes) against the most a line of JSON can
// be for it (a debug line of no text is 66 bytes): a file past this many bytes a budget byte
// cannot fit, whatever it holds.
constexpr double FILE_BYTES_PER_HISTORY_BYTE = 66.0 / sizeof(Kept);

std::string megabytes(size_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB"; }

}  // namespace

bool load_replay(const std::string& path, size_t budget, const plexa::Links& links, Replay& out, std::string& error) {
  out = Replay{};
  out.file = path;
  std::ifstream in(path, std::ios::binary);
  struct stat st {};
  if (!in || ::stat(path.c_str(), &st) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "cannot read " + path + ": it is a folder";
    return false;
  }
  auto too_large = [&](const std::string& where) {
    error = path + ": the recording takes more than the " + megabytes(budget) + " that --history allows" + where +
            "; give --history a larger bound";
    return false;
  };
  if (S_ISREG(st.st_mode) && static_cast<double>(st.st_size) > static_cast<double>(budget) * FILE_BYTES_PER_HISTORY_BYTE) {
    return too_large(" (" + megabytes(static_cast<size_t>(st.st_size)) + " of JSON lines)");
  }

  RunState run(0, budget, true);
  run.set_file_links(links);
  run.begin_run(1);
  std::string line;
  uint64_t number = 0;
  int64_t last = 0;
  ctl::Record record;
  std::string why;
  auto stop = [&](std::string what) { out.problem = ReplayProblem{number, std::move(what)}; };
  while (std::getline(in, line)) {
    number++;
    bool cut = in.eof();  // the file ended before this line's newline
    if (!ctl::readJsonLine(line, record, why)) {
      if (cut) {
        stop("cut off: the file ends inside this line");
      } else if (number == 1 && line.rfind("t,time,node,type,", 0) == 0) {
        stop("the header of a CSV recording: a replay reads the JSON lines (.jsonl) of plexa-ctl record");
      } else if (number == 1) {
        stop("not a recording of plexa-ctl record: " + why);
      } else {
        stop(why);
      }
      break;
    }
    if (record.time < last) {
      stop("out of time order: t " + std::to_string(record.time) + " is before the " + std::to_string(last) +
           " of the line before");
      break;
    }
    last = record.time;
    if (!record.event) {
      if (!out.note) out.note = record.note;
      out.records++;
      continue;
    }
    if (!run.on_event(*record.event)) return too_large(" (at line " + std::to_string(number) + ")");
    out.records++;
  }
  if (in.bad()) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (number == 0) out.problem = ReplayProblem{1, "empty: the file holds no record"};
  run.end_run();
  out.node_count = run.take_batch().node_count;
  out.history = run.history().freeze();
  return true;
}

}  // namespace web
