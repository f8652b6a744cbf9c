// The command reader fed from a socket pair: arbitrary bytes are sent, the sending side is
// shut, and commands are read until the reader reports the end. Every queued command is
// then handled as the main thread would (turning nodes on and off excepted: that starts
// the node application, whose clock would never let the queue run dry). No front end is
// connected and there is no -gui, so nothing waits for an acknowledgement.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/pc/event_queue.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/quil_state.h"
#include "types/dbg.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every message is formatted, so its arguments are checked too, and thrown away.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  dbg_modes = DBG_ALL;
  zir_state.num_nodes = ZIRNODES;
  queue_init(&zir_state.queue);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) std::abort();
  // The inputs are a few kilobytes at most, well inside the socket's buffer.
  for (size_t sent = 0; sent < size;) {
    ssize_t n = write(sv[1], data + sent, size - sent);
    if (n <= 0) std::abort();
    sent += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
  size_t commands = 0;
  while (readPlexaCommand(sv[0]) == 0) {
    if (++commands > size / GUI_MSG_HEADER_LENGTH) std::abort();  // each takes a header
  }
  size_t acks = 0;
  for (;;) {
    char buf[4096];
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    acks += static_cast<size_t>(n);
  }
  if (acks != commands) std::abort();  // one byte for each command read whole
  close(sv[0]);
  close(sv[1]);

  while (!queue_is_empty(&zir_state.queue)) {
    event_t* event = queue_pop_event(&zir_state.queue);
    if (event->handle != event_command_in_handle || event->mote >= ZIRNODES || event->time < 0) std::abort();
    auto* command = static_cast<incoming_command_data_t*>(event->data);
    uint16_t type = command->msg->msgType;
    if (type == AM_TURNONMOTECOMMAND || type == AM_TURNOFFMOTECOMMAND) {
      event->cleanup(event);
      continue;
    }
    zir_set_current_node(static_cast<int16_t>(event->mote));
    event->handle(event, &zir_state);
  }
  return 0;
}
