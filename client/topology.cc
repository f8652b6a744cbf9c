// The positions and connectivity files of a topology.
#include "client/plexa/topology.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <string_view>

#include "client/plexa/lossy_file.h"

namespace plexa {

namespace {

// Loads and saves the two text files of a topology, positions and links, and derives either file's
// name from the other's. Both readers take the whole file into memory through one bounded loader
// and then parse that text: positions line by line, links entry by entry with the shared
// lossy_file grammar. They clear the caller's container only once the file is loaded, so a later
// failure can leave it partly filled. The writers send each number through a text helper that
// avoids exponents.
bool readWhole(const std::string& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  const std::string tooLarge = path + " is larger than " + std::to_string(MAX_TOPOLOGY_FILE >> 20) + " MB";
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) {  // a pipe or the like: read it, up to the bound
    in.clear();
  } else if (static_cast<size_t>(size) > MAX_TOPOLOGY_FILE) {
    error = tooLarge;
    return false;
  }
  in.seekg(0, std::ios::beg);
  text.clear();
  char chunk[65536];
  // The last chunk usually comes short, which fails the stream although bytes arrived; gcount
  // keeps them, and the next read, which gets none, ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    // Checked again here because the file may have grown since its size was taken.
    if (text.size() > MAX_TOPOLOGY_FILE) {
      error = tooLarge;
      return false;
    }
  }
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits a line at spaces and tabs.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) i++;
    size_t j = i;
    while (j < line.size() && !isBlank(line[j])) j++;
    // The views point into the caller's text, which must outlive them. Trailing blanks leave j
    // equal to i, so they add no empty field.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool finiteNumber(std::string_view s, double& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars also accepts "inf" and "nan", hence isfinite; the end check refuses trailing
  // characters, as in "1.5m".
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

std::string replacedExtension(const std::string& name, const char* extension) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  // In "runs.d/net" the dot is at 4 and the name starts at 7, so the extension is added, not
  // replaced.
  if (dot == std::string::npos || dot <= start) return name + extension;
  return name.substr(0, dot) + extension;
}

}  // namespace

bool readPositions(const std::string& path, std::vector<NodePosition>& out, std::string& error) {
  std::string text;
  if (!readWhole(path, text, error)) return false;
  out.clear();
  std::set<uint16_t> seen;
  size_t at = 0;
  int lineNumber = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    lineNumber++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = fields(line);
    if (f.empty()) continue;
    auto where = [&] { return path + " line " + std::to_string(lineNumber) + ": "; };
    unsigned node = 0;
    auto [stop, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), node);
    double x = 0, y = 0;
    // The field count is tested first, so f[1] and f[2] are touched only when they exist. The node
    // is parsed as unsigned, so 70000 is refused here instead of wrapping in the cast below.
    if (f.size() != 3 || ec != std::errc() || stop != f[0].data() + f[0].size() || node > 65534 ||
        !finiteNumber(f[1], x) || !finiteNumber(f[2], y)) {
      error = where() + "wants NODE X Y (a node from 0 to 65534 and two numbers), not \"" +
              std::string(line.substr(0, 80)) + "\"";
      return false;
    }
    if (!seen.insert(static_cast<uint16_t>(node)).second) {
      error = where() + "node " + std::to_string(node) + " has a position already";
      return false;
    }
    out.push_back({static_cast<uint16_t>(node), x, y});
  }
  if (out.empty()) {
    error = path + " gives no position";
    return false;
  }
  std::sort(out.begin(), out.end(), [](const NodePosition& a, const NodePosition& b) { return a.node < b.node; });
  return true;
}

void writePositions(std::ostream& out, const std::vector<NodePosition>& positions) {
  for (const NodePosition& p : positions) {
    out << p.node << ' ' << coordinateText(p.x) << ' ' << coordinateText(p.y) << '\n';
  }
}

bool readLinks(const std::string& path, Links& out, int& stoppedAt, std::string& error, size_t maxLinks) {
  std::string text;
  if (!readWhole(path, text, error)) return false;
  out.clear();
  stoppedAt = 0;
  size_t at = 0;
  // Bytes go through unsigned char so that 0xFF is not mistaken for EOF.
  auto next = [&]() -> int { return at < text.size() ? static_cast<unsigned char>(text[at++]) : EOF; };
  size_t entries = 0;
  for (;;) {
    // Kept before the read, since a failed entry may already have consumed bytes.
    const size_t begin = at;
    int from = 0, to = 0;
    double loss = 0;
    if (lossy_file::read_entry(next, &from, &to, &loss) == 0) {
      // The end, unless something other than separators follows the last entry read: that
      // is where the simulator stops, in the line of its first byte.
      size_t entry = begin;
      while (entry < text.size() && lossy_file::is_separator(text[entry])) entry++;
      if (entry < text.size()) {
        stoppedAt = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(entry), '\n'));
      }
      return true;
    }
    if (from == to || from > 65534 || to > 65534) continue;
    // Counts entries, not distinct pairs: a repeated pair uses up the limit again, while skipped
    // entries do not.
    if (++entries > maxLinks) {
      error = path + " has more than " + std::to_string(maxLinks) + " links";
      return false;
    }
    out[{static_cast<uint16_t>(from), static_cast<uint16_t>(to)}] = loss;
  }
}

void writeLinks(std::ostream& out, const Links& links) {
  for (const auto& [ends, loss] : links) out << ends.first << ':' << ends.second << ' ' << lossText(loss) << '\n';
}

// 0.001 prints as "0.001000000" and is trimmed to "0.001"; zero stops at "0.0", because the digit
// after the point stays.
std::string lossText(double p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9f", p);  // %f never writes an exponent
  std::string s = buf;
  while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

std::string coordinateText(double v) {
  char buf[400];  // fixed notation of the largest double needs 309 digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  std::string s(buf, end);
  // Negative zero loses its sign; the two compare equal.
  return s == "-0" ? "0" : s;
}

// Not a round trip for other extensions: "net.txt" gives "net.pos", which leads back to "net.nss".
std::string positionsBeside(const std::string& connectivity) { return replacedExtension(connectivity, ".pos"); }
std::string linksBeside(const std::string& positions) { return replacedExtension(positions, ".nss"); }

}  // namespace plexa
