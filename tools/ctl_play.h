// Timed commands: the scenario file of `plexa-ctl play` and the one-shot steering
// subcommands, which are a scenario of one line.
// Commands the simulator queues go out at once with their time; those it applies on
// arrival (link, ADC) wait for the run to reach their time, under a held acknowledgement.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>


#include "client/plexa/client.h"
#include "tools/ctl_common.h"

namespace ctl {

struct ScenarioLine {
  std::string where;  // "FILE:LINE", or empty for a command given on the command line
  int64_t time;       // ticks
  plexa::Command command;
  bool held;  // sent only when the event stream reaches `time`
};

// The words of one command ("off", "3") as a command at `time`. Throws UsageError.
plexa::Command parseCommand(const std::vector<std::string>& words, int64_t time);
// Whether the simulator applies this command on arrival rather than at its time.
bool appliedOnArrival(const plexa::Command& command);

// Every line is checked before any is used; the first bad one throws a located
// UsageError "NAME:LINE: reason".
std::vector<ScenarioLine> parseScenario(std::istream& in, const std::string& name);
std::vector<ScenarioLine> readScenario(const std::string& path);

// Sends the lines, each waiting for its acknowledgement; with `toEnd`, follows the run
// until it ends (or --until) after the last one, writing every event to the files of
// `recordTo` as record does. Returns the exit status: 1 when a line could not be sent
// because the run stopped before its time.
int play(const std::vector<ScenarioLine>& lines, const Options& options, bool toEnd,
         const std::vector<std::string>& recordTo = {});

}  // namespace ctl
