// The two message functions. A message goes first to the front ends (unless it is a
// simulator-internal DBG_SIM one), then to standard output; forwarding may block.
#include "types/dbg.h"

#include <cstdarg>
#include <cstdio>

#include "platform/pc/external_comm.h"
#include "platform/pc/quil_state.h"

namespace {
__attribute__((format(printf, 1, 0)))
void forward(const char* format, va_list args) {
  DebugMsgEvent ev{};  // zeroed: nothing of this thread's stack travels after the text
  std::vsnprintf(ev.debugMessage, sizeof ev.debugMessage, format, args);  // cut at 511
  sendPlexaEvent(static_cast<uint16_t>(zir_current_node()),
                 AM_DEBUGMSGEVENT, zir_now(), &ev);
}

// "%i: " of the node, written without going through the format parser: it stands in
// front of every node message.
void write_prefix(int node) {
  char buf[16];
  char* end = buf + sizeof buf;
  char* p = end;
  *--p = ' ';
  *--p = ':';
  unsigned magnitude = node < 0 ? 0u - static_cast<unsigned>(node) : static_cast<unsigned>(node);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (node < 0) *--p = '-';
  fwrite_unlocked(p, 1, static_cast<size_t>(end - p), stdout);
}

__attribute__((format(printf, 3, 0)))
void print(ZIR_dbg_mode mode, bool prefix, const char* format, va_list args) {
  if (!(mode & DBG_SIM) && plexaEventsWanted()) {
    va_list again;
    va_copy(again, args);
    forward(format, again);
    va_end(again);
  }
  // One lock over prefix and text keeps another thread's message out of the line.
  flockfile(stdout);
  if (prefix) write_prefix(zir_current_node());
  std::vfprintf(stdout, format, args);  // the console gets the whole text
  funlockfile(stdout);
}
}  // namespace

void (dbg)(ZIR_dbg_mode mode, const char* format, ...) {
  if (!dbg_active(mode)) return;
  va_list args;
  va_start(args, format);
  print(mode, true, format, args);
  va_end(args);
}

void (dbg_clear)(ZIR_dbg_mode mode, const char* format, ...) {
  if (!dbg_active(mode)) return;
  va_list args;
  va_start(args, format);
  print(mode, false, format, args);
  va_end(args);
}
