// Timed commands: parsing scenario lines and sending them at their time.
#include "tools/ctl_play.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "tools/ctl_record.h"

namespace ctl {

namespace {

double parseProbability(const std::string& text) {
  double p = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), p);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError("probability " + plexa::quoted(text) + " is not a number");
  }
  return p;
}

plexa::Command made(plexa::Result<plexa::Command> r) {
  if (!r) throw UsageError(r.error().text);
  return std::move(r.value());
}

std::string at(const ScenarioLine& line) { return line.where.empty() ? "" : line.where + ": "; }

// A held command goes out while the simulation waits for our acknowledgement. Should the
// simulator have to forward a message before it can take the command, it would wait for
// that acknowledgement too: after this long the event is let go and the wait goes on.
constexpr plexa::Millis HOLD_AT_MOST{2000};

void sendHeld(plexa::CommandConnection& commands, plexa::EventConnection& events, const ScenarioLine& line,
              const Options& options) {
  auto sent = commands.send(line.command, HOLD_AT_MOST);
  if (!sent && sent.error().code == plexa::Errc::timeout) {
    take(events.acknowledge());
    std::fprintf(stderr, "plexa-ctl: %sthe simulator took more than 2 s to take the command; the run went on meanwhile\n",
                 at(line).c_str());
    sent = commands.waitForAcknowledgements(options.limit());
  }
  if (!sent) throw RunError(at(line) + sent.error().text, !line.where.empty());
}

}  // namespace

plexa::Command parseCommand(const std::vector<std::string>& words, int64_t time) {
  static const struct {
    const char* name;
    size_t args;
    const char* usage;
  } forms[] = {
      {"on", 1, "on NODE"},          {"off", 1, "off NODE"},       {"link", 3, "link FROM TO PROB"},
      {"adc", 3, "adc NODE PORT VALUE"}, {"radio", 2, "radio NODE HEX"}, {"uart", 2, "uart NODE HEX"},
  };
  if (words.empty()) throw UsageError("no command: on, off, link, adc, radio or uart");
  const std::string& name = words[0];
  auto form = std::find_if(std::begin(forms), std::end(forms), [&](const auto& f) { return name == f.name; });
  if (form == std::end(forms)) {
    throw UsageError("unknown command " + plexa::quoted(name) + ": on, off, link, adc, radio or uart");
  }
  if (words.size() != form->args + 1) throw UsageError(std::string("the command is ") + form->usage);
  // Each field is read with its own range, so that the range named is the right one
  // however far outside it the number lies.
  auto node = [&](size_t i) { return parseInteger(words[i], 0, ZIRNODES - 1, "node"); };
  if (name == "on") return made(plexa::turnOn(node(1), time));
  if (name == "off") return made(plexa::turnOff(node(1), time));
  if (name == "link") return made(plexa::setLink(node(1), node(2), parseProbability(words[3]), time));
  if (name == "adc") {
    return made(plexa::setAdc(node(1), parseInteger(words[2], 0, 255, "ADC port"),
                              parseInteger(words[3], 0, 65535, "ADC value"), time));
  }
  if (name == "radio") return made(plexa::radioPacket(node(1), parseHex(words[2]), time));
  return made(plexa::uartPacket(node(1), parseHex(words[2]), time));
}

bool appliedOnArrival(const plexa::Command& command) {
  uint16_t type = plexa::typeOf(command.payload);
  return type == AM_SETLINKPROBCOMMAND || type == AM_SETADCPORTVALUECOMMAND;
}

std::vector<ScenarioLine> parseScenario(std::istream& in, const std::string& name) {
  std::vector<ScenarioLine> lines;
  forEachLine(in, name, [&](const std::string& where, const std::vector<std::string>& words) {
    if (words[0] != "at" || words.size() < 3) throw UsageError("a line is \"at TIME COMMAND ...\"");
    int64_t time = parseTimeArg(words[1]);
    plexa::Command command = parseCommand(std::vector<std::string>(words.begin() + 2, words.end()), time);
    lines.push_back(ScenarioLine{where, time, command, appliedOnArrival(command)});
  });
  return lines;
}

std::vector<ScenarioLine> readScenario(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw UsageError("cannot read " + path);
  return parseScenario(in, path);
}

int play(const std::vector<ScenarioLine>& lines, const Options& options, bool toEnd,
         const std::vector<std::string>& recordTo) {
  checkOutputs(recordTo);
  auto commands = take(plexa::CommandConnection::connect(options.connect()));
  // Queued commands first, before the event port is joined: with -gui the run cannot
  // start before they are in its queue.
  std::vector<const ScenarioLine*> held;
  for (const auto& line : lines) {
    if (line.held) {
      held.push_back(&line);
      continue;
    }
    if (auto sent = commands.send(line.command, options.limit()); !sent) {
      throw RunError(at(line) + sent.error().text, !line.where.empty());
    }
  }
  if (held.empty() && !toEnd) return EXIT_DONE;
  // Equal times keep the order of the file.
  std::stable_sort(held.begin(), held.end(), [](auto* a, auto* b) { return a->time < b->time; });

  auto events = take(plexa::EventConnection::connect(options.connect(), plexa::Ack::held));
  if (!recordTo.empty()) askForRecords(events, options, &commands);
  auto outputs = openOutputs(recordTo);
  size_t next = 0;
  Followed run = follow(events, options, [&](const plexa::Event& ev) {
    // Every command due by this event goes in before the run may pass it.
    for (; next < held.size() && held[next]->time <= ev.header.time; next++) {
      sendHeld(commands, events, *held[next], options);
    }
    if (events.holding()) take(events.acknowledge());
    for (auto& o : outputs) o->event(ev);
    return toEnd || next < held.size() ? Next::more : Next::leave;
  });
  for (auto& o : outputs) o->finish();
  check(run);
  for (auto& o : outputs) o->check();
  if (next == held.size()) return EXIT_DONE;
  const char* why = run.how == Ended::signal  ? "stopped by a signal"
                    : run.how == Ended::until ? "stopped at --until"
                                              : "the run ended";
  for (; next < held.size(); next++) {
    const std::string& where = held[next]->where;
    std::fprintf(stderr, "%s: not sent: %s at %s, before its time %s\n", where.empty() ? "plexa-ctl" : where.c_str(), why,
                 plexa::timeText(run.lastTime).c_str(), plexa::timeText(held[next]->time).c_str());
  }
  return EXIT_FAILED;
}

}  // namespace ctl
