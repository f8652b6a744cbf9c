// The cost floor of console output: reads a plexa transcript, then writes the same bytes to
// standard output with the same printf calls the simulator makes for them (the node prefix,
// then the message's own format and arguments), and reports the time the writing took.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {
struct line_t {
  int node;            // -1: no prefix
  int counter;         // for the counter's message
  const char* format;  // the message's format when it has no argument
  std::string text;
};

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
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
  char buf[4096];
  while (std::fgets(buf, sizeof buf, in)) {
    line_t l{-1, 0, nullptr, {}};
    char* text = buf;
    char* colon = std::strstr(buf, ": ");
    if (colon && colon != buf && std::strspn(buf, "0123456789") == size_t(colon - buf)) {
      l.node = std::atoi(buf);
      text = colon + 2;
    }
    if (std::sscanf(text, "timer fired, counter: %d", &l.counter) == 1) {
      l.format = "timer fired, counter: %d\n";
    } else {
      l.text = text;
    }
    lines.push_back(l);
  }
  std::fclose(in);
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  double start = now();
  for (const line_t& l : lines) {
    if (l.node >= 0) std::printf("%i: ", l.node);
    if (l.format) {
      std::printf(l.format, l.counter);
    } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
      std::printf(l.text.c_str());  // a message without arguments is its own format
#pragma GCC diagnostic pop
    }
  }
  std::fflush(stdout);
  std::fprintf(stderr, "lines=%zu seconds=%.3f\n", lines.size(), now() - start);
  return 0;
}
