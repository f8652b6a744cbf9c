// Where the nodes stand and which links join them, for the page's network view: the
// positions file that the topology tool writes ("NODE X Y" a line) and the connectivity
// file beside it, read the way the simulator reads it. Read once, at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace web {

inline constexpr size_t MAX_TOPOLOGY_FILE = 64u << 20;  // bytes, either file
inline constexpr size_t MAX_LINKS = 1u << 20;           // what one page message carries

struct NodePosition {
  uint16_t node;
  double x;
  double y;
};

struct Topology {
  std::vector<NodePosition> positions;                 // in node order
  std::map<std::pair<uint16_t, uint16_t>, double> links;  // (from, to) to bit-error probability
};

// The positions, or an empty text with `error` naming the file, the line and the fault:
// a line that is not a node number (0 to 65534) and two finite coordinates, a node given
// twice, a file that cannot be read or is larger than MAX_TOPOLOGY_FILE.
bool read_positions(const std::string& path, std::vector<NodePosition>& out, std::string& error);

// The connectivity file's entries, as the simulator's reader takes them: it stops without a
// word at the first entry that does not fit its grammar, and so does this; `stopped_at` is
// then that entry's line (0 when the file was read to its end). A later entry for the same
// pair wins, as a set-link command changes that one. False, with `error`, only when the
// file cannot be read, is too large, or has more than MAX_LINKS entries.
bool read_links(const std::string& path, std::map<std::pair<uint16_t, uint16_t>, double>& out, int& stopped_at,
                std::string& error);

// The connectivity file the topology tool writes beside a positions file: its extension
// replaced by ".nss" ("grid.pos" gives "grid.nss").
std::string links_beside(const std::string& positions);

}  // namespace web
