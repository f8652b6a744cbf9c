// A recording that plexa-ctl record wrote in JSON lines, read whole at start-up into a
// history that pages play and seek in. Reading goes through the live path's run state, so a
// replay shows what the live page showed. Called from main before any other thread starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/plexa/radio_traffic.h"
#include "web/history.h"

namespace web {

struct ReplayProblem {
  uint64_t line;     // counted from 1
  std::string what;  // "not JSON", "unknown record type \"x\"", ...
};

struct Replay {
  std::string file;
  std::shared_ptr<const Frozen> history;
  int node_count = 0;     // of the whole recording, for the pages' layout
  uint64_t records = 0;   // lines read, the note's too
  std::optional<ReplayProblem> problem;  // the line the reading stopped at: the replay ends before it
  std::optional<std::string> note;       // a recording that began after its run says so
};

// False, with `error` one line, for a recording that cannot be replayed at all: a file that
// cannot be read, or one whose history would take more than `budget` bytes.
bool load_replay(const std::string& path, size_t budget, const plexa::Links& links, Replay& out, std::string& error);

}  // namespace web
