// The cost floor of console output: reads a plexa transcript, then writes the same bytes to
// standard output with printf calls of the same shape as the simulator's: the node prefix,
// then the message's format with its arguments (numbers as integers, addresses in hex, and
// times formatted into a buffer first, as the simulator does). Reports the writing time.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {
enum arg_kind { INT, HEX, TIME };

struct line_t {
  int node;  // -1: no prefix
  std::string format;
  int argc;
  long args[4];
  arg_kind kinds[4];
  int time_parts[4][4];  // hours, minutes, seconds, fraction of each time argument
};

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Turns "Popping event for mote 3 with time 0:0:1.00000025.\n" into
// "Popping event for mote %ld with time %s.\n" with its arguments.
void parse_text(const char* p, line_t* l) {
  while (*p) {
    int h, m, s, f, used = 0;
    if (l->argc < 4 && std::isdigit(static_cast<unsigned char>(*p)) &&
        std::sscanf(p, "%d:%d:%d.%8d%n", &h, &m, &s, &f, &used) == 4 && used > 0) {
      int* t = l->time_parts[l->argc];
      t[0] = h, t[1] = m, t[2] = s, t[3] = f;
      l->kinds[l->argc++] = TIME;
      l->format += "%s";
      p += used;
    } else if (l->argc < 4 && p[0] == '0' && p[1] == 'x' && std::isxdigit(static_cast<unsigned char>(p[2]))) {
      char* end;
      l->args[l->argc] = std::strtol(p + 2, &end, 16);
      l->kinds[l->argc++] = HEX;
      l->format += "0x%lx";
      p = end;
    } else if (l->argc < 4 && (std::isdigit(static_cast<unsigned char>(*p)) ||
                               (*p == '-' && std::isdigit(static_cast<unsigned char>(p[1]))))) {
      char* end;
      l->args[l->argc] = std::strtol(p, &end, 10);
      l->kinds[l->argc++] = INT;
      l->format += "%ld";
      p = end;
    } else {
      if (*p == '%') l->format += '%';
      l->format += *p++;
    }
  }
}

long value(const line_t& l, int i, char (*times)[64]) {
  if (l.kinds[i] != TIME) return l.args[i];
  const int* t = l.time_parts[i];
  std::snprintf(times[i], sizeof times[i], "%i:%i:%i.%08i", t[0], t[1], t[2], t[3]);
  return reinterpret_cast<long>(times[i]);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s transcript > out\n", argv[0]);
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "r");
  if (!in) return 1;
  std::vector<line_t> lines;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, in)) {
    line_t l{};
    l.node = -1;
    const char* text = buf;
    const char* colon = std::strstr(buf, ": ");
    if (colon && colon != buf && std::strspn(buf, "0123456789") == size_t(colon - buf)) {
      l.node = std::atoi(buf);
      text = colon + 2;
    }
    parse_text(text, &l);
    lines.push_back(l);
  }
  std::fclose(in);
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  double start = now();
  char times[4][64];
  for (const line_t& l : lines) {
    if (l.node >= 0) std::printf("%i: ", l.node);
    const char* f = l.format.c_str();
    switch (l.argc) {
      case 0: std::printf(f); break;
      case 1: std::printf(f, value(l, 0, times)); break;
      case 2: std::printf(f, value(l, 0, times), value(l, 1, times)); break;
      case 3: std::printf(f, value(l, 0, times), value(l, 1, times), value(l, 2, times)); break;
      default: std::printf(f, value(l, 0, times), value(l, 1, times), value(l, 2, times), value(l, 3, times)); break;
    }
  }
  std::fflush(stdout);
#pragma GCC diagnostic pop
  std::fprintf(stderr, "lines=%zu seconds=%.3f\n", lines.size(), now() - start);
  return 0;
}
