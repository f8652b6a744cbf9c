// plexa-ctl: one command to watch, record, steer, script and check a run of plexa over
// its front-end ports. Only the entry point: a table of subcommands, each a function that
// declares its arguments and one that runs it; the work lives in tools/ctl_*.
// Exit status 0 done, 1 a check failed or the run went wrong, 2 bad usage or input.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/ctl_assert.h"
#include "tools/ctl_common.h"
#include "tools/ctl_play.h"
#include "tools/ctl_record.h"
#include "tools/ctl_results.h"
#include "tools/ctl_vcd.h"

namespace {

using ctl::Options;

struct Args;
struct Subcommand {
  const char* name;
  const char* help;
  void (*setUp)(CLI::App* sub, Args& args, const Subcommand& self);
  int (*run)(Args& args, const Subcommand& self);
  std::vector<const char*> words;  // a steering command's arguments
};

// Everything the command line can set; each subcommand reads its own fields.
struct Args {
  Options options;
  std::string until, progress;     // checked once the words are parsed
  std::string file;                // SCENARIO, EXPECTATIONS, or vcd's FILE
  std::vector<std::string> files;  // record's FILEs, play's --record
  std::string nodeList, grep, at;
  bool json = false;
  bool failFast = false;
  bool csv = false;
  std::vector<std::string> words = std::vector<std::string>(4);  // a steering command's arguments
};

void addWait(CLI::App* sub, Args& a) {
  sub->add_option("--wait", a.options.waitSeconds,
                  "Seconds to wait for the simulator to listen, and for each acknowledgement")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
}

// The options of every subcommand that follows a run.
void addFollowing(CLI::App* sub, Args& a) {
  addWait(sub, a);
  sub->add_option("--until", a.until, "Take no events after this time; then acknowledge to the end of the run")
      ->type_name("TIME");
  sub->add_flag("--detach", a.options.detach, "After --until, leave the run at once rather than acknowledge to its end");
  sub->add_flag("--progress{auto}", a.progress,
                "A status line on standard error, on a terminal; --progress=always anywhere");
}

std::optional<std::vector<bool>> nodesOf(const std::string& list) {
  if (list.empty()) return std::nullopt;
  return ctl::parseNodeList(list);
}

void setUpWatch(CLI::App* sub, Args& a, const Subcommand&) {
  sub->add_flag("--json", a.json, "Print JSON lines, as record writes them");
  sub->add_option("--node", a.nodeList, "Only events of these nodes (0,2,5-9)")->type_name("LIST");
  sub->add_option("--grep", a.grep, "Only events whose text matches this regular expression")->type_name("REGEX");
  addFollowing(sub, a);
}

int runWatch(Args& a, const Subcommand&) {
  ctl::WatchFilter filter;
  filter.nodes = nodesOf(a.nodeList);
  if (!a.grep.empty()) filter.grep = ctl::parseRegex(a.grep);
  return ctl::watch(a.options, a.json, filter);
}

void setUpRecord(CLI::App* sub, Args& a, const Subcommand&) {
  sub->add_option("FILE", a.files, "Files ending in .jsonl, .csv or .vcd, all written from one connection")
      ->required();
  addFollowing(sub, a);
}

int runRecord(Args& a, const Subcommand&) { return ctl::record(a.options, a.files); }

void setUpVcd(CLI::App* sub, Args& a, const Subcommand&) {
  sub->add_option("FILE", a.file, "The value change dump to write")->required();
  sub->add_option("--node", a.nodeList, "Only these nodes (0,2,5-9)")->type_name("LIST");
  addFollowing(sub, a);
}

int runVcd(Args& a, const Subcommand&) { return ctl::vcd(a.options, a.file, nodesOf(a.nodeList)); }

void setUpPlay(CLI::App* sub, Args& a, const Subcommand&) {
  sub->add_option("SCENARIO", a.file, "The scenario file")->required();
  sub->add_option("--record", a.files, "Also record every event into this file (.jsonl, .csv, .vcd); may be repeated")
      ->type_name("FILE")
      ->allow_extra_args(false);  // one file a --record: the SCENARIO may follow
  addFollowing(sub, a);
}

int runPlay(Args& a, const Subcommand&) {
  auto lines = ctl::readScenario(a.file);  // every line checked before anything is sent
  return ctl::play(lines, a.options, true, a.files);
}

void setUpAssert(CLI::App* sub, Args& a, const Subcommand&) {
  sub->add_option("EXPECTATIONS", a.file, "The file of expectations")->required();
  sub->add_flag("--fail-fast", a.failFast, "Leave the run at the first failure rather than acknowledge to its end");
  addFollowing(sub, a);
}

int runAssert(Args& a, const Subcommand&) { return ctl::assertRun(a.options, a.file, a.failFast); }

void setUpResults(CLI::App* sub, Args& a, const Subcommand&) {
  sub->add_option("FILE", a.file, "The results file of a run (PLEXA_RESULTS)")->required();
  sub->add_flag("--csv", a.csv, "One CSV row per node and figure instead of the tables");
}

int runResults(Args& a, const Subcommand&) { return ctl::results(a.file, a.csv); }

// The six commands, each sent once; --at gives its time.
void setUpSteering(CLI::App* sub, Args& a, const Subcommand& self) {
  for (size_t i = 0; i < self.words.size(); i++) sub->add_option(self.words[i], a.words[i + 1])->required();
  sub->add_option("--at", a.at,
                  "Take effect at this time: queued for it (on, off, radio, uart), or sent when the "
                  "run reaches it (link, adc); otherwise at once")
      ->type_name("TIME");
  addWait(sub, a);
}

int runSteering(Args& a, const Subcommand& self) {
  a.words[0] = self.name;
  int64_t time = a.at.empty() ? 0 : ctl::parseTimeArg(a.at);
  size_t count = self.words.size() + 1;
  plexa::Command command = ctl::parseCommand({a.words.begin(), a.words.begin() + static_cast<long>(count)}, time);
  bool held = !a.at.empty() && ctl::appliedOnArrival(command);
  return ctl::play({ctl::ScenarioLine{"", time, command, held}}, a.options, false);
}

const Subcommand SUBCOMMANDS[] = {
    {"watch", "Follow the run and print every event as [h:m:s.ffffffff] NODE: TEXT", setUpWatch, runWatch, {}},
    {"record", "Write every event to each FILE: JSON lines (.jsonl), CSV (.csv) or a value change dump (.vcd)",
     setUpRecord, runRecord, {}},
    {"vcd", "Write the LED waveforms, counters and radio transmissions of the run to FILE.vcd "
            "(needs led or radio in plexa's DBG)", setUpVcd, runVcd, {}},
    {"play", "Send the timed commands of a SCENARIO file, one a line (at 12.5 off 3), and follow the run to its end",
     setUpPlay, runPlay, {}},
    {"assert", "Check the expectations of a file, one a line, against the run: exit 0 when all hold, 1 when one "
               "fails or is not reached", setUpAssert, runAssert, {}},
    {"results", "Print the figures of a run's results FILE (PLEXA_RESULTS): a table per component of the "
                "network's totals and their spread over the nodes, or --csv", setUpResults, runResults, {}},
    {"on", "Turn a node on", setUpSteering, runSteering, {"NODE"}},
    {"off", "Turn a node off", setUpSteering, runSteering, {"NODE"}},
    {"link", "Set the bit-error probability (0 to 1) of the radio link FROM -> TO: at 1 no frame crosses it, "
             "but FROM's bits still reach TO (turning a node off silences it)", setUpSteering, runSteering,
     {"FROM", "TO", "PROB"}},
    {"adc", "Set the value (16 bits) of a node's ADC port (8 bits)", setUpSteering, runSteering,
     {"NODE", "PORT", "VALUE"}},
    {"radio", "Hand a node a radio packet of at most 29 data bytes, in hexadecimal", setUpSteering, runSteering,
     {"NODE", "HEX"}},
    {"uart", "Hand a node a serial packet of at most 29 data bytes, in hexadecimal", setUpSteering, runSteering,
     {"NODE", "HEX"}},
};

// The words after parsing: what CLI11 left over, and the options whose text needs a check.
void checkWords(CLI::App& app, Args& a, const Subcommand* chosen) {
  if (!app.remaining().empty()) {
    const std::string word = app.remaining().front();
    throw ctl::UsageError(chosen == nullptr ? "unknown subcommand " + plexa::quoted(word) + " (see plexa-ctl --help)"
                                            : "unexpected argument " + plexa::quoted(word));
  }
  if (chosen == nullptr) throw ctl::UsageError("a subcommand is needed (see plexa-ctl --help)");
  if (!a.until.empty()) a.options.until = ctl::parseTimeArg(a.until);
  if (a.options.detach && !a.options.until) throw ctl::UsageError("--detach goes with --until");
  a.options.progress = ctl::parseProgress(a.progress);
}

// One line on standard error: a located text as it is, any other after the program's name.
int fail(bool located, const char* text, int status) {
  std::fprintf(stderr, located ? "%s\n" : "plexa-ctl: %s\n", text);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that leaves (a pipe, a FIFO) is a write error with its message, not a death.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Watches, records, steers, scripts and checks a run of plexa over its front-end ports.\n"
               "TIME is seconds (12.5) or the time text h:m:s.ffffffff (0:0:12.50000000).",
               "plexa-ctl"};
  app.footer("Exit status: 0 done, 1 a check failed or the run went wrong, 2 bad usage or input.");
  Args a;
  app.add_option("--host", a.options.endpoint.host, "Address of the simulator")->capture_default_str();
  app.add_option("--command-port", a.options.endpoint.commandPort, "Its command port")->capture_default_str();
  app.add_option("--event-port", a.options.endpoint.eventPort, "Its event port")->capture_default_str();

  const Subcommand* chosen = nullptr;
  for (const auto& s : SUBCOMMANDS) {
    CLI::App* sub = app.add_subcommand(s.name, s.help);
    s.setUp(sub, a, s);
    sub->fallthrough();
    sub->callback([&chosen, &s] { chosen = &s; });
  }
  app.require_subcommand(0, 1);
  app.allow_extras();  // so that an unknown subcommand gets its own message

  try {
    app.parse(argc, argv);
    checkWords(app, a, chosen);
    return chosen->run(a, *chosen);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? ctl::EXIT_DONE : ctl::EXIT_USAGE;
  } catch (const ctl::UsageError& e) {
    return fail(e.located, e.what(), ctl::EXIT_USAGE);
  } catch (const ctl::RunError& e) {
    return fail(e.located, e.what(), ctl::EXIT_FAILED);
  } catch (const std::exception& e) {
    return fail(false, e.what(), ctl::EXIT_FAILED);
  }
}
