// plexa-topo's placements, radio models and writers.
#include "tools/topo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "client/plexa/wire.h"
#include "tools/ctl_common.h"

namespace topo {

using ctl::UsageError;

using plexa::NodePosition;

static NodePosition at(size_t node, double x, double y) { return {static_cast<uint16_t>(node), x, y}; }

std::vector<NodePosition> placeLine(int nodes, double spacing) {
  std::vector<NodePosition> p;
  for (int i = 0; i < nodes; i++) p.push_back(at(p.size(), i * spacing, 0.0));
  return p;
}

std::vector<NodePosition> placeGrid(int width, int height, double spacing) {
  std::vector<NodePosition> p;
  for (int r = 0; r < height; r++) {
    for (int c = 0; c < width; c++) p.push_back(at(p.size(), c * spacing, r * spacing));
  }
  return p;
}

std::vector<NodePosition> placeRandom(int nodes, double side, uint64_t seed) {
  std::mt19937_64 engine(seed);
  // Not std::uniform_real_distribution: its algorithm differs between libraries.
  auto coordinate = [&] {
    double u = static_cast<double>(engine() >> 11) * 0x1p-53;
    return std::round(u * side * 1000) / 1000;
  };
  std::vector<NodePosition> p;
  for (int i = 0; i < nodes; i++) {
    double x = coordinate();
    double y = coordinate();
    p.push_back(at(p.size(), x, y));
  }
  return p;
}

std::optional<double> linkLoss(double distance, const Radio& radio) {
  // Past the largest double (or NaN, which compares false with every range): beyond every range.
  if (!std::isfinite(distance)) return std::nullopt;
  if (radio.model == Model::disk) {
    // A range equal to a spacing must take in the neighbour at that spacing, whatever the
    // last bit of a product of the spacing says.
    if (distance > radio.range * (1 + 1e-9)) return std::nullopt;
    return radio.loss;
  }
  if (distance <= 0) return 0.0;
  double p = 0.5 * std::pow(2 * LOSS_AT_RANGE, std::pow(radio.range / distance, radio.exponent));
  if (p >= radio.maxLoss) return std::nullopt;
  return p;
}

plexa::Links connect(const std::vector<NodePosition>& positions, const Radio& radio) {
  plexa::Links links;
  for (const NodePosition& a : positions) {
    for (const NodePosition& b : positions) {
      if (a.node == b.node) continue;  // the reader skips a link to oneself anyway
      double d = std::hypot(a.x - b.x, a.y - b.y);
      if (auto p = linkLoss(d, radio)) links.emplace_hint(links.end(), std::pair{a.node, b.node}, *p);
    }
  }
  return links;
}

std::string numberText(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "?";
}

std::pair<int, int> parseGrid(const std::string& text, int limit) {
  size_t x = text.find_first_of("xX");
  if (x == std::string::npos) throw UsageError("grid \"" + text + "\" is not WIDTHxHEIGHT (10x10)");
  int width = static_cast<int>(ctl::parseInteger(text.substr(0, x), 1, limit, "grid width"));
  int height = static_cast<int>(ctl::parseInteger(text.substr(x + 1), 1, limit, "grid height"));
  // In 64 bits: two sides of a 65,534-node build multiply past an int.
  int64_t nodes = int64_t{width} * height;
  if (nodes > limit) {
    throw UsageError("grid " + text + " has " + std::to_string(nodes) + " nodes, more than " + std::to_string(limit));
  }
  return {width, height};
}

double largestFactor(double times) {
  if (times <= 1) return DBL_MAX;
  double v = DBL_MAX / times;
  while (!std::isfinite(v * times)) v = std::nextafter(v, 0.0);
  while (std::isfinite(std::nextafter(v, INFINITY) * times)) v = std::nextafter(v, INFINITY);
  return v;
}

double checkNumber(double value, const char* what, bool zeroAllowed, double high) {
  bool tooLow = zeroAllowed ? !(value >= 0) : !(value > 0);  // NaN fails both
  if (tooLow || !std::isfinite(value) || value > high) {
    std::string range = zeroAllowed ? "from 0" : "above 0";
    if (std::isfinite(high)) range += ", at most " + numberText(high);
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", value);
    throw UsageError(std::string(what) + " " + shown + " is out of range: " + range);
  }
  return value;
}

bool sameEntry(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  auto entry = [](const std::string& name) {
    fs::path path(name);
    fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code ec;
    fs::path real = fs::weakly_canonical(folder, ec);
    return (ec ? fs::absolute(folder, ec).lexically_normal() : real) / path.filename();
  };
  return entry(a) == entry(b);
}

namespace {

[[noreturn]] void cannotWrite(const std::string& path, int error) {
  throw ctl::RunError("cannot write " + path + ": " + std::strerror(error));
}

// `text` in a new temporary file beside `path`, whose name it returns.
std::string stage(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) cannotWrite(path, errno);
  auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    cannotWrite(path, error);
  };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // mkstemp makes the file owner-only; a written topology is an ordinary file.
  mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    cannotWrite(path, error);
  }
  return temp;
}

struct Staged {
  std::string path;
  std::string temp;  // the new contents, until renamed into place
  std::string kept;  // a second name for the file it replaces, to put it back
  bool existed;
};

void removeName(const std::string& name) {
  if (!name.empty()) (void)::unlink(name.c_str());
}

}  // namespace

void writeFilesWhole(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<Staged> staged;
  try {
    for (const auto& [path, text] : files) staged.push_back({path, stage(path, text), "", false});
  } catch (const ctl::RunError&) {
    for (const Staged& s : staged) removeName(s.temp);
    throw;
  }
  for (size_t i = 0; i < staged.size(); i++) {
    Staged& s = staged[i];
    struct stat st;
    s.existed = ::lstat(s.path.c_str(), &st) == 0;
    if (s.existed && ::link(s.path.c_str(), (s.temp + ".old").c_str()) == 0) s.kept = s.temp + ".old";
    if (::rename(s.temp.c_str(), s.path.c_str()) == 0) continue;
    int error = errno;
    // Put back what was replaced already; a file with no second name stays replaced, and
    // one that cannot be put back stays under its second name.
    for (size_t j = 0; j < i; j++) {
      if (!staged[j].kept.empty()) {
        (void)::rename(staged[j].kept.c_str(), staged[j].path.c_str());
      } else if (!staged[j].existed) {
        removeName(staged[j].path);
      }
    }
    for (size_t j = i; j < staged.size(); j++) removeName(staged[j].temp);
    removeName(s.kept);  // its file was not replaced
    cannotWrite(s.path, error);
  }
  for (const Staged& s : staged) removeName(s.kept);
}

}  // namespace topo
