// The two files of a topology, as plexa-topo writes them and every front end reads them: the
// connectivity file (read entry by entry as the simulator reads it, plexa/lossy_file.h) and
// the positions file beside it, "NODE X Y" a line. One reader and one writer of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "radio_traffic.h"  // Links; beside this header, in the source tree and where it is installed

namespace plexa {

inline constexpr size_t MAX_TOPOLOGY_FILE = 64u << 20;  // bytes, either file

struct NodePosition {
  uint16_t node;
  double x;
  double y;
};

// The positions, in node order; false with `error` naming the file, the line and the fault:
// a line that is not a node number (0 to 65534) and two finite coordinates, a node given
// twice, no position at all, a file that cannot be read or is larger than MAX_TOPOLOGY_FILE.
// Blanks and tabs separate the fields; blank lines and a carriage return before a line feed
// are let be.
bool readPositions(const std::string& path, std::vector<NodePosition>& out, std::string& error);
// One node a line, "NODE X Y\n", in the order given; each coordinate in fixed notation.
void writePositions(std::ostream& out, const std::vector<NodePosition>& positions);

// The connectivity file's links, as the simulator takes them: it stops without a word at
// the first entry that does not fit the grammar, and so does this; `stoppedAt` is then that
// entry's line (0 when the file was read to its end). A link from a node to itself is left
// out, as the simulator skips it, and so is one naming a node past 65534, which no front end
// can number. A later entry for the same pair wins, as a set-link command changes that one.
// False, with `error`, only when the file cannot be read, is larger than MAX_TOPOLOGY_FILE,
// or holds more than `maxLinks` links.
bool readLinks(const std::string& path, Links& out, int& stoppedAt, std::string& error, size_t maxLinks);
// One link a line, "FROM:TO PROBABILITY\n", in the order of the map (by sender, then
// receiver), the last line ended like the others.
void writeLinks(std::ostream& out, const Links& links);

// A probability in the connectivity file's form: digits and one full stop, never an exponent
// (which the grammar does not know), nine decimals at most, trailing zeros dropped down to
// one ("0.0", "0.001", "0.229925018").
std::string lossText(double p);
// A coordinate in fixed notation, the shortest text that reads back as the same double.
std::string coordinateText(double v);

// The file of the pair beside the other: the name's extension replaced ("grid.nss" and
// "grid.pos"), or added where the name has none ("net" gives "net.pos"). A dot in a folder's
// name, or at the start of the file's (a hidden file), is no extension.
std::string positionsBeside(const std::string& connectivity);
std::string linksBeside(const std::string& positions);

}  // namespace plexa
