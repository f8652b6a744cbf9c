// plexa-topo's placements, radio models and writers: node positions, the links a radio
// model makes between them, and the two files in the exact text the simulator reads.
// One thread; bad input is thrown as ctl::UsageError and ends at the tool's boundary.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "client/plexa/wire.h"

namespace topo {

struct Position {
  double x;
  double y;
};

// Node i at (i * spacing, 0).
std::vector<Position> placeLine(int nodes, double spacing);
// Row by row: node r * width + c at (c * spacing, r * spacing).
std::vector<Position> placeGrid(int width, int height, double spacing);
// Uniform in the square [0, side] x [0, side], x then y for each node in turn, each from the
// next output of std::mt19937_64 seeded with `seed`, as (output >> 11) * 2^-53 * side rounded
// to three decimals. The engine's outputs are fixed by the C++ standard, so a seed gives the
// same square on every machine and library.
std::vector<Position> placeRandom(int nodes, double side, uint64_t seed);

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

struct Link {
  int from;
  int to;
  double loss;
};

// Every directed link, by sender and then receiver in ascending order; both directions of a
// pair have the same probability.
std::vector<Link> connect(const std::vector<Position>& positions, const Radio& radio);

// A probability in the connectivity file's form: digits and one full stop, never an exponent
// (which the simulator's reader does not know), nine decimals at most, trailing zeros dropped
// down to one ("0.0", "0.001", "0.229925018").
std::string lossText(double p);
// A coordinate in fixed notation, the shortest text that reads back as the same double.
std::string coordinateText(double v);

// A number for a message: the shortest text that reads back as it, "15", "2.5", "1e+308".
std::string numberText(double v);

// One link a line, "FROM:TO PROBABILITY\n", the last line ended like the others.
void writeConnectivity(std::ostream& out, const std::vector<Link>& links);
// One node a line, "NODE X Y\n", in node order.
void writePositions(std::ostream& out, const std::vector<Position>& positions);

// "10x10" (also "10X10"): width and height, each from 1, at most `limit` nodes in all.
std::pair<int, int> parseGrid(const std::string& text, int limit = ZIRNODES);
// The largest value whose product with `times` is still a finite double: the longest spacing
// that keeps `times` steps of it finite.
double largestFactor(double times);
// `value` itself when it is finite, above 0 (or from 0, when `zeroAllowed`) and at most
// `high`; otherwise throws ctl::UsageError naming `what`.
double checkNumber(double value, const char* what, bool zeroAllowed = false, double high = INFINITY);

// The positions file beside a connectivity file: its extension replaced by ".pos"
// ("grid.nss" gives "grid.pos", "net" gives "net.pos").
std::string positionsBeside(const std::string& connectivity);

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
