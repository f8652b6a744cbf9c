// plexa-topo: writes a connectivity file for plexa's lossy radio model from a placement of
// the nodes and a radio model, and the nodes' positions beside it.
// Exit status 0 done, 1 a file could not be written, 2 bad usage or input.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "client/plexa/wire.h"
#include "tools/ctl_common.h"
#include "tools/topo.h"

namespace {

struct Inputs {
  // Text rather than a number, because "grid" takes WxH here while "line" and "random" take a
  // plain count; main parses it once the placement is known.
  std::string count;  // N, or WxH for a grid
  double spacing = 0;
  double side = 0;
  // Kept as text so that parseSeed can cover the full unsigned 64-bit range and word its own
  // error.
  std::string seed = "1";
  std::string radio = "disk";
  topo::Radio model;
  std::string output, positions;
};

// What every placement takes; the options of the other radio model are refused later by name.
struct RadioOptions {
  // The three handles point at options owned by their CLI::App and serve only for count() and
  // get_name(): a field of Inputs holds its default or a given value alike, so it cannot tell
  // whether the user typed the option.
  CLI::Option* loss;
  CLI::Option* exponent;
  CLI::Option* maxLoss;
};

// Runs once for each placement and binds the same fields of `in` each time. That works because at
// most one subcommand is accepted, so only its options write there. CLI11 keeps references to the
// fields, so `in` must outlive the parse, and the defaults shown in the help are read from it at
// this moment.
RadioOptions addRadio(CLI::App* sub, Inputs& in) {
  sub->add_option("--radio", in.radio, "Radio model: disk (perfect inside the range) or distance")
      ->capture_default_str();
  sub->add_option("--range", in.model.range,
                  "disk: the longest link; distance: where one bit in 1000 is lost")
      ->required();
  RadioOptions r;
  r.loss = sub->add_option("--loss", in.model.loss, "disk: the bit-error probability of every link")
               ->capture_default_str();
  r.exponent = sub->add_option("--exponent", in.model.exponent, "distance: the path-loss exponent")
                   ->capture_default_str();
  r.maxLoss = sub->add_option("--max-loss", in.model.maxLoss,
                              "distance: links with this bit-error probability or more are left out")
                  ->capture_default_str();
  sub->add_option("-o,--output", in.output, "The connectivity file to write")->required();
  sub->add_option("--positions", in.positions,
                  "The positions file to write (default: the output's name ending in .pos)");
  return r;
}

// The whole text must be consumed: "12x" stops at the x and is refused, as are "-1", "+1" and a
// leading space, which from_chars does not take. 18446744073709551616, one past the top, comes
// back as result_out_of_range.
uint64_t parseSeed(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw ctl::UsageError("--seed \"" + text + "\" is not a whole number from 0 to 18446744073709551615");
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes a connectivity file for plexa's lossy radio model (-rf=FILE) from a placement of\n"
               "the nodes and a radio model, and the nodes' positions beside it, one line a node.",
               "plexa-topo"};
  app.footer("Exit status: 0 done, 1 a file could not be written, 2 bad usage or input.");
  Inputs in;

  auto* line = app.add_subcommand("line", "N nodes in a line, SPACING apart");
  line->add_option("N", in.count, "The number of nodes (1 to 1000)")->required();
  line->add_option("--spacing", in.spacing, "The distance between neighbours")->required();
  auto lineRadio = addRadio(line, in);

  auto* grid = app.add_subcommand("grid", "WxH nodes in rows of W, SPACING apart");
  grid->add_option("WxH", in.count, "Width and height (10x10), at most 1000 nodes")->required();
  grid->add_option("--spacing", in.spacing, "The distance between neighbours in a row or a column")
      ->required();
  auto gridRadio = addRadio(grid, in);

  auto* random = app.add_subcommand("random", "N nodes at random in a square of SIDE");
  random->add_option("N", in.count, "The number of nodes (1 to 1000)")->required();
  random->add_option("--side", in.side, "The side of the square")->required();
  random->add_option("--seed", in.seed, "Seed of the placement's generator (std::mt19937_64)")->type_name("UINT")
      ->capture_default_str();
  auto randomRadio = addRadio(random, in);

  app.require_subcommand(0, 1);
  app.allow_extras();  // so that an unknown placement gets its own message below

  try {
    try {
      app.parse(argc, argv);
    } catch (const CLI::Success&) {
      throw;  // --help
    } catch (const CLI::ParseError& e) {
      // CLI11's own text, on one line: the fault, without the hint to --help below it.
      throw ctl::UsageError(e.what());
    }
    if (!app.remaining().empty()) {
      const std::string word = app.remaining().front();
      if (word.starts_with('-')) throw ctl::UsageError("unknown option \"" + word + "\"");
      throw ctl::UsageError("unknown placement \"" + word + "\" (line, grid or random)");
    }
    if (app.get_subcommands().empty()) throw ctl::UsageError("a placement is needed: line, grid or random (see --help)");

    CLI::App* sub = line->parsed() ? line : grid->parsed() ? grid : random;
    const RadioOptions& given = sub == line ? lineRadio : sub == grid ? gridRadio : randomRadio;

    // Above 0, and small enough that the farthest coordinate is finite: an infinite one has no
    // distance to any other. The bound is named only to a value past it.
    auto checkLength = [](double value, const char* what, double steps) {
      topo::checkNumber(value, what);
      topo::checkNumber(value, what, false, topo::largestFactor(steps));
    };
    std::vector<plexa::NodePosition> positions;
    if (sub == grid) {
      auto [w, h] = topo::parseGrid(in.count);
      checkLength(in.spacing, "--spacing", std::max(w, h) - 1);
      positions = topo::placeGrid(w, h, in.spacing);
    } else {
      int n = static_cast<int>(ctl::parseInteger(in.count, 1, ZIRNODES, "node count"));
      if (sub == line) {
        checkLength(in.spacing, "--spacing", n - 1);
        positions = topo::placeLine(n, in.spacing);
      } else {
        checkLength(in.side, "--side", 1000);  // each coordinate is rounded through thousandths
        positions = topo::placeRandom(n, in.side, parseSeed(in.seed));
      }
    }

    topo::Radio& radio = in.model;
    topo::checkNumber(radio.range, "--range");
    if (in.radio == "disk") {
      radio.model = topo::Model::disk;
      for (auto* o : {given.exponent, given.maxLoss}) {
        if (o->count() > 0) throw ctl::UsageError(o->get_name() + " applies to --radio distance only");
      }
      topo::checkNumber(radio.loss, "--loss", true, 1);
    } else if (in.radio == "distance") {
      radio.model = topo::Model::distance;
      if (given.loss->count() > 0) throw ctl::UsageError("--loss applies to --radio disk only");
      topo::checkNumber(radio.exponent, "--exponent");
      topo::checkNumber(radio.maxLoss, "--max-loss", false, 0.5);
    } else {
      throw ctl::UsageError("--radio \"" + in.radio + "\" is not disk or distance");
    }

    if (in.positions.empty()) in.positions = plexa::positionsBeside(in.output);
    if (topo::sameEntry(in.positions, in.output)) {
      throw ctl::UsageError("--positions " + in.positions + " is the connectivity file itself");
    }

    auto links = topo::connect(positions, radio);
    std::ostringstream nss, pos;
    plexa::writeLinks(nss, links);
    plexa::writePositions(pos, positions);
    topo::writeFilesWhole({{in.output, nss.str()}, {in.positions, pos.str()}});

    // A node without a link hears nobody and is heard by nobody: most often a range too short
    // for the spacing, worth a word although the file is what was asked for.
    std::vector<bool> linked(positions.size(), false);
    for (const auto& [ends, loss] : links) linked[ends.first] = true;
    size_t alone = 0;
    for (bool b : linked) alone += b ? 0 : 1;
    if (alone > 0 && positions.size() > 1) {
      std::fprintf(stderr, "plexa-topo: warning: %zu of %zu nodes have no link (range %s)\n", alone,
                   positions.size(), topo::numberText(radio.range).c_str());
    }
    return ctl::EXIT_DONE;
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const ctl::UsageError& e) {
    std::fprintf(stderr, "plexa-topo: %s\n", e.what());
    return ctl::EXIT_USAGE;
  } catch (const ctl::RunError& e) {
    std::fprintf(stderr, "plexa-topo: %s\n", e.what());
    return ctl::EXIT_FAILED;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plexa-topo: %s\n", e.what());
    return ctl::EXIT_FAILED;
  }
}
