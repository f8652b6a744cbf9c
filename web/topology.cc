// The positions and connectivity files of the network view.
#include "web/topology.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace web {

namespace {

// Bounds the size before any allocation, so an oversized file is refused without being read. On
// false `text` may hold part of the file.
bool read_whole(const std::string& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) {  // a pipe or the like: read it, up to the bound
    in.clear();
  } else if (static_cast<size_t>(size) > MAX_TOPOLOGY_FILE) {
    error = path + " is larger than " + std::to_string(MAX_TOPOLOGY_FILE >> 20) + " MB";
    return false;
  }
  in.seekg(0, std::ios::beg);
  text.clear();
  char chunk[65536];
  // The last chunk is usually short: read() then reports failure although gcount() still has
  // bytes, and testing only the stream would drop the file's tail.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    // Checked again while reading, since the size seen before is no bound on what arrives now.
    if (text.size() > MAX_TOPOLOGY_FILE) {
      error = path + " is larger than " + std::to_string(MAX_TOPOLOGY_FILE >> 20) + " MB";
      return false;
    }
  }
  // Reaching the end also leaves the stream failed; only bad() tells a read error from that.
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits a line at spaces and tabs.
std::vector<std::string_view> fields(std::string_view line) {
  // The views point into the caller's text, which must outlive them. Runs of blanks and trailing
  // blanks yield no empty field.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) i++;
    size_t j = i;
    while (j < line.size() && !is_blank(line[j])) j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool whole_number(std::string_view s, double& v) {
  // The number must fill the field: "1.5" passes, "1.5m" does not. from_chars also accepts "inf"
  // and "nan", hence the isfinite test.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// True only when each non-blank line was good and there was at least one. On false `out` may hold
// the lines before the bad one.
bool read_positions(const std::string& path, std::vector<NodePosition>& out, std::string& error) {
  std::string text;
  if (!read_whole(path, text, error)) return false;
  out.clear();
  std::set<uint16_t> seen;
  size_t at = 0;
  int line_number = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // Past the newline; a last line without one leaves `at` beyond the size, which ends the loop.
    at = end + 1;
    line_number++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = fields(line);
    if (f.empty()) continue;
    auto where = [&] { return path + " line " + std::to_string(line_number) + ": "; };
    unsigned node = 0;
    auto [stop, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), node);
    double x = 0, y = 0;
    // Parsing into an unsigned refuses "-1", and the `stop` test refuses "3.5", where parsing ends
    // at the point.
    if (f.size() != 3 || ec != std::errc() || stop != f[0].data() + f[0].size() || node > 65534 ||
        !whole_number(f[1], x) || !whole_number(f[2], y)) {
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

// True with `stopped_at` above 0 means the text broke the grammar at that line, and `out` keeps
// the links before it; 0 means it was read to its end.
bool read_links(const std::string& path, std::map<std::pair<uint16_t, uint16_t>, double>& out, int& stopped_at,
                std::string& error) {
  std::string text;
  if (!read_whole(path, text, error)) return false;
  out.clear();
  stopped_at = 0;
  size_t i = 0;
  int line = 1;
  size_t entries = 0;
  const size_t n = text.size();
  auto next = [&](char& c) {
    if (i >= n) return false;
    c = text[i++];
    if (c == '\n') line++;
    return true;
  };
  // The simulator's grammar, field by field; each field holds at most 127 characters.
  for (;;) {
    int entry_line = line;
    std::string first, second, third;
    char c = 0;
    bool ok = false;
    for (;;) {
      if (!next(c)) {
        if (first.empty()) goto done;  // the end of the file, between entries
        goto stop;
      }
      // Separators before an entry don't set its line: in "\n\n3:4:x" the 3 sets entry_line to 3,
      // and the x then stops the reading with 3 reported.
      if (!(is_separator(c) && first.empty())) entry_line = line;
      if (is_digit(c) && first.size() < 127) {
        first += c;
      } else if (c == ':') {
        break;
      } else if (is_separator(c) && first.empty()) {
        continue;
      } else {
        goto stop;
      }
    }
    for (;;) {
      if (!next(c)) goto stop;
      if (is_digit(c) && second.size() < 127) {
        second += c;
      } else if (c == ':' || (is_separator(c) && !second.empty())) {
        break;
      } else {
        goto stop;
      }
    }
    for (;;) {
      if (!next(c)) goto stop;
      if ((is_digit(c) || c == '.') && third.size() < 127) {
        // Neither a sign nor an exponent fits here, so "1e-3" stops the reading at the e.
        third += c;
      } else if (is_separator(c) && !third.empty()) {
        // Only a separator completes an entry: "1:2:0.5" as the file's very last characters is not
        // stored, and its line is reported.
        ok = true;
        break;
      } else {
        goto stop;
      }
    }
    if (ok) {
      double loss = std::strtod(third.c_str(), nullptr);
      // An empty field is node 0, so "3::0.5" links 3 to 0. strtoul saturates on overflow, so a
      // huge number fails the range test below rather than wrapping to a real node.
      unsigned long a = first.empty() ? 0 : std::strtoul(first.c_str(), nullptr, 10);
      unsigned long b = second.empty() ? 0 : std::strtoul(second.c_str(), nullptr, 10);
      // A node the page cannot number is in no view; one that sends to itself is skipped by the
      // simulator too.
      if (a != b && a < 65535 && b < 65535) {
        // Counts entries, not distinct pairs, so repeats use up the bound too.
        if (++entries > MAX_LINKS) {
          error = path + " has more than " + std::to_string(MAX_LINKS) + " links, more than the page draws";
          return false;
        }
        // The pair is ordered, so 1:2 and 2:1 are two links; a repeated pair keeps its last value.
        out[{static_cast<uint16_t>(a), static_cast<uint16_t>(b)}] = loss;
      }
      continue;
    }
  stop:
    stopped_at = entry_line;
    return true;
  }
done:
  return true;
}

std::string links_beside(const std::string& positions) {
  size_t slash = positions.rfind('/');
  size_t dot = positions.rfind('.');
  // A dot starts an extension only inside the last path component and not as its first character:
  // "nets/a.txt" gives "nets/a.nss", but "run.d/nodes" and "nets/.nodes" get ".nss" appended.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1 ||
      (slash == std::string::npos && dot == 0)) {
    return positions + ".nss";
  }
  return positions.substr(0, dot) + ".nss";
}

}  // namespace web
