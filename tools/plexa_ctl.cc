// plexa-ctl: one command to watch, record, steer, script and check a run of plexa over
// its front-end ports. Only the entry point: the subcommands live in tools/ctl_*.
// Exit status 0 done, 1 a check failed or the run went wrong, 2 bad usage or input.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <string>

#include "tools/ctl_assert.h"
#include "tools/ctl_common.h"
#include "tools/ctl_play.h"
#include "tools/ctl_record.h"
#include "tools/ctl_vcd.h"

namespace {

using ctl::Options;

// The options of every subcommand that talks to the simulator.
void addConnection(CLI::App* sub, Options& o) {
  sub->add_option("--wait", o.waitSeconds, "Seconds to wait for the simulator to listen, and for each acknowledgement")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
}

// ... and of those that follow a run.
void addFollowing(CLI::App* sub, Options& o, std::string& until, std::string& progress) {
  addConnection(sub, o);
  sub->add_option("--until", until, "Stop following at this time")->type_name("TIME");
  sub->add_flag("--progress{auto}", progress,
                "A status line on standard error, on a terminal; --progress=always anywhere");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Watches, records, steers, scripts and checks a run of plexa over its front-end ports.\n"
               "TIME is seconds (12.5) or the time text h:m:s.ffffffff (0:0:12.50000000).",
               "plexa-ctl"};
  app.footer("Exit status: 0 done, 1 a check failed or the run went wrong, 2 bad usage or input.");
  Options o;
  app.add_option("--host", o.endpoint.host, "Address of the simulator")->capture_default_str();
  app.add_option("--command-port", o.endpoint.commandPort, "Its command port")->capture_default_str();
  app.add_option("--event-port", o.endpoint.eventPort, "Its event port")->capture_default_str();

  std::function<int()> run;
  std::string until, progress, file;

  auto* watch = app.add_subcommand("watch", "Follow the run and print every event as [h:m:s.ffffffff] NODE: TEXT");
  bool json = false;
  std::string nodeList, grep;
  watch->add_flag("--json", json, "Print JSON lines, as record writes them");
  watch->add_option("--node", nodeList, "Only events of these nodes (0,2,5-9)")->type_name("LIST");
  watch->add_option("--grep", grep, "Only events whose text matches this regular expression")->type_name("REGEX");
  addFollowing(watch, o, until, progress);
  watch->callback([&] {
    run = [&] {
      ctl::WatchFilter filter;
      if (!nodeList.empty()) filter.nodes = ctl::parseNodeList(nodeList);
      if (!grep.empty()) filter.grep = ctl::parseRegex(grep);
      return ctl::watch(o, json, filter);
    };
  });

  auto* record = app.add_subcommand("record", "Write every event to FILE: JSON lines (.jsonl) or CSV (.csv)");
  record->add_option("FILE", file, "The file, ending in .jsonl or .csv")->required();
  addFollowing(record, o, until, progress);
  record->callback([&] { run = [&] { return ctl::record(o, file); }; });

  auto* vcd = app.add_subcommand("vcd", "Write the LED waveforms and counters of the run to FILE.vcd "
                                        "(needs led in plexa's DBG)");
  vcd->add_option("FILE", file, "The value change dump to write")->required();
  vcd->add_option("--node", nodeList, "Only these nodes (0,2,5-9)")->type_name("LIST");
  addFollowing(vcd, o, until, progress);
  vcd->callback([&] {
    run = [&] {
      std::optional<std::vector<bool>> nodes;
      if (!nodeList.empty()) nodes = ctl::parseNodeList(nodeList);
      return ctl::vcd(o, file, nodes);
    };
  });

  auto* play = app.add_subcommand("play", "Send the timed commands of a SCENARIO file, one a line "
                                          "(at 12.5 off 3), and follow the run to its end");
  play->add_option("SCENARIO", file, "The scenario file")->required();
  addFollowing(play, o, until, progress);
  play->callback([&] {
    run = [&] {
      auto lines = ctl::readScenario(file);  // every line checked before anything is sent
      return ctl::play(lines, o, true);
    };
  });

  auto* check = app.add_subcommand("assert", "Check the expectations of a file, one a line, against the run: "
                                             "exit 0 when all hold, 1 at the first that fails");
  check->add_option("EXPECTATIONS", file, "The file of expectations")->required();
  addFollowing(check, o, until, progress);
  check->callback([&] { run = [&] { return ctl::assertRun(o, file); }; });

  // The six commands, each sent once; --at gives its time.
  static const struct {
    const char* name;
    std::vector<const char*> args;
    const char* help;
  } steering[] = {
      {"on", {"NODE"}, "Turn a node on"},
      {"off", {"NODE"}, "Turn a node off"},
      {"link", {"FROM", "TO", "PROB"}, "Set the bit-error probability (0 to 1) of the radio link FROM -> TO"},
      {"adc", {"NODE", "PORT", "VALUE"}, "Set the value (16 bits) of a node's ADC port (8 bits)"},
      {"radio", {"NODE", "HEX"}, "Hand a node a radio packet of at most 29 data bytes, in hexadecimal"},
      {"uart", {"NODE", "HEX"}, "Hand a node a serial packet of at most 29 data bytes, in hexadecimal"},
  };
  std::vector<std::string> words(4);  // the command's name and its arguments; never resized
  std::string at;
  for (const auto& s : steering) {
    auto* sub = app.add_subcommand(s.name, s.help);
    for (size_t i = 0; i < s.args.size(); i++) sub->add_option(s.args[i], words[i + 1])->required();
    sub->add_option("--at", at,
                    "Take effect at this time: queued for it (on, off, radio, uart), or sent when the "
                    "run reaches it (link, adc); otherwise at once")
        ->type_name("TIME");
    addConnection(sub, o);
    sub->callback([&, name = s.name, count = s.args.size() + 1] {
      run = [&, name, count] {
        words[0] = name;
        int64_t time = at.empty() ? 0 : ctl::parseTimeArg(at);
        plexa::Command command = ctl::parseCommand({words.begin(), words.begin() + count}, time);
        bool held = !at.empty() && ctl::appliedOnArrival(command);
        return ctl::play({ctl::ScenarioLine{"", time, command, held}}, o, false);
      };
    });
  }

  for (CLI::App* sub : app.get_subcommands({})) sub->fallthrough();
  app.require_subcommand(0, 1);
  app.allow_extras();  // so that an unknown subcommand gets its own message below

  try {
    app.parse(argc, argv);
    if (!app.remaining().empty()) {
      const std::string word = app.remaining().front();
      throw ctl::UsageError(app.get_subcommands().empty() ? "unknown subcommand \"" + word + "\" (see plexa-ctl --help)"
                                                          : "unexpected argument \"" + word + "\"");
    }
    if (!run) throw ctl::UsageError("a subcommand is needed (see plexa-ctl --help)");
    if (!until.empty()) o.until = ctl::parseTimeArg(until);
    o.progress = ctl::parseProgress(progress);
    return run();
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? ctl::EXIT_DONE : ctl::EXIT_USAGE;
  } catch (const ctl::UsageError& e) {
    std::fprintf(stderr, e.located ? "%s\n" : "plexa-ctl: %s\n", e.what());
    return ctl::EXIT_USAGE;
  } catch (const ctl::RunError& e) {
    std::fprintf(stderr, e.located ? "%s\n" : "plexa-ctl: %s\n", e.what());
    return ctl::EXIT_FAILED;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plexa-ctl: %s\n", e.what());
    return ctl::EXIT_FAILED;
  }
}
