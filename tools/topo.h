// plexa-topo's placements and radio models: node positions, the links a radio model makes
// between them, and the replacing of both files at once.
// One thread; bad input is thrown as ctl::UsageError and ends at the tool's boundary.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/plexa/topology.h"  // the files' one reader and writer
#include "client/plexa/wire.h"

namespace topo {

// Node i at (i * spacing, 0).
std::vector<plexa::NodePosition> placeLine(int nodes, double spacing);
// Row by row: node r * width + c at (c * spacing, r * spacing).
std::vector<plexa::NodePosition> placeGrid(int width, int height, double spacing);
// Uniform in the square [0, side] x [0, side], x then y for each node in turn, each from the
// next output of std::mt19937_64 seeded with `seed`, as (output >> 11) * 2^-53 * side rounded
// to three decimals. The engine's outputs are fixed by the C++ standard, so a seed gives the
// same square on every machine and library.
std::vector<plexa::NodePosition> placeRandom(int nodes, double side, uint64_t seed);

enum class Model { disk, distance };

struct Radio {
  Model model = Model::disk;
  double range = 0;       // disk: the longest link; distance: where a bit is lost in 1000
  double loss = 0;        // disk: every link's bit-error probability
  double exponent = 3;    // distance: how fast the signal falls with distance
  double maxLoss = 0.1;   // distance: links this bad or worse are left out
};

// The bit-error probability at which the distance model's curve stands at `range`.
inline constexpr double LOSS_AT_RANGE = 0.001;

// The bit-error probability of a link over `distance`, or nothing where there is no link.
// Distance model: p(d) = 0.5 * 0.002^((range / d)^exponent), the curve of non-coherent FSK,
// 0.5 * exp(-snr / 2), with a signal-to-noise ratio falling as d^-exponent and set so that
// p(range) = LOSS_AT_RANGE; it rises from 0 towards 0.5 and never reaches it.
std::optional<double> linkLoss(double distance, const Radio& radio);

// Every directed link between the placed nodes; both directions of a pair have the same
// probability.
plexa::Links connect(const std::vector<plexa::NodePosition>& positions, const Radio& radio);

// A number for a message: the shortest text that reads back as it, "15", "2.5", "1e+308".
std::string numberText(double v);

// "10x10" (also "10X10"): width and height, each from 1, at most `limit` nodes in all.
std::pair<int, int> parseGrid(const std::string& text, int limit = ZIRNODES);
// The largest value whose product with `times` is still a finite double: the longest spacing
// that keeps `times` steps of it finite.
double largestFactor(double times);
// `value` itself when it is finite, above 0 (or from 0, when `zeroAllowed`) and at most
// `high`; otherwise throws ctl::UsageError naming `what`.
double checkNumber(double value, const char* what, bool zeroAllowed = false, double high = INFINITY);

// Whether two names lead to one directory entry, however written ("grid.nss", "./grid.nss",
// "sub/../grid.nss", through a link to a folder, as an absolute path). A link as the last
// name is its own entry: a rename replaces the link, not what it leads to.
bool sameEntry(const std::string& a, const std::string& b);

// Writes each (path, text) through a temporary file in the path's folder, and renames them
// into place only once all are written; when a rename fails, the files replaced before it
// are put back. So a reader never meets half a file, and on failure no file has changed.
// Throws ctl::RunError when it cannot.
void writeFilesWhole(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace topo
