// The connectivity file's grammar, one entry at a time: the one reading of the file, which
// the simulator's lossy model and every front end that reads the file share (plexa/topology.h).
// Standard headers only, no exceptions: the simulator compiles it as its own.
#pragma once

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace lossy_file {

inline bool is_separator(int c) { return c == ' ' || c == '\t' || c == '\n'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A node number as an int; one too large for an int reads as INT_MAX, which no node has,
// so the entry is still recognised as one that names a node out of range.
inline int node_number(const char* digits) {
  long long value = 0;
  for (const char* p = digits; *p != '\0'; p++) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

// One field of at most 127 characters. A longer one ends the reading like any byte that
// does not fit: its value could only be a node number out of range or a probability
// written with absurd precision, and a cut-off value would be a silent guess.
struct field_t {
  char buf[128];
  int findex = 0;
  bool append(int c) {
    if (findex == int(sizeof buf) - 1) return false;
    buf[findex++] = static_cast<char>(c);
    buf[findex] = '\0';
    return true;
  }
  bool empty() const { return findex == 0; }
  const char* text() {
    buf[findex] = '\0';
    return buf;
  }
};

// Reads one entry, "SENDER:RECEIVER PROBABILITY" and its separator, from the bytes that
// `next()` gives (EOF at their end). 1 with the entry stored through the pointers; 0 at the
// end of the bytes or at the first byte that does not fit, after which the pointed-to values
// mean nothing.
template <class NextByte>
int read_entry(NextByte&& next, int* mote_one, int* mote_two, double* loss) {
  field_t first;
  for (;;) {
    int c = next();
    if (c == EOF) return 0;
    if (is_digit(c)) {
      if (!first.append(c)) return 0;
    } else if (c == ':') {
      break;
    } else if (is_separator(c) && first.empty()) {
      continue;
    } else {
      return 0;
    }
  }
  *mote_one = node_number(first.text());

  field_t second;
  for (;;) {
    int c = next();
    if (c == EOF) return 0;
    if (is_digit(c)) {
      if (!second.append(c)) return 0;
    } else if (c == ':' || (is_separator(c) && !second.empty())) {
      break;
    } else {
      return 0;
    }
  }
  *mote_two = node_number(second.text());

  field_t third;
  for (;;) {
    int c = next();
    if (c == EOF) return 0;
    if (is_digit(c) || c == '.') {
      if (!third.append(c)) return 0;
    } else if (is_separator(c) && !third.empty()) {
      // The longest prefix that reads as a number: "1.2.3" is 1.2, "." is 0.0.
      *loss = std::strtod(third.text(), nullptr);
      return 1;
    } else {
      return 0;
    }
  }
}

}  // namespace lossy_file
