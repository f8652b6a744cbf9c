// The command reader fed from a socket pair: arbitrary bytes are sent (what the pair's buffer
// cannot take at once, from a thread of its own), the sending side is then shut, and
// commands are read until the reader reports the end, with the acknowledgements taken off
// the pair as they come: a pair holds only a few hundred of them. Every queued command is then handled as the main thread would (turning
// nodes on and off excepted: that starts the node application, whose clock would never let
// the queue run dry). No front end is connected and there is no -gui, so nothing waits for
// an acknowledgement of an event.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

namespace {
// Takes what acknowledgements have arrived, without waiting.
size_t takeAcks(int fd) {
  size_t acks = 0;
  for (;;) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return acks;
    acks += static_cast<size_t>(n);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) std::abort();
  // Inputs of a few kilobytes go in at once; the rest of a longer one is sent while the
  // reader reads (and fails only once the reader has given up and closed its end).
  ssize_t first = size == 0 ? 0 : send(sv[1], data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  size_t sent = first > 0 ? static_cast<size_t>(first) : 0;
  std::thread sender;
  auto sendRest = [&] {
    while (sent < size) {
      ssize_t n = send(sv[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
  };
  if (sent == size) {
    sendRest();
  } else {
    sender = std::thread(sendRest);
  }
  size_t commands = 0;
  size_t acks = 0;
  while (readPlexaCommand(sv[0]) == 0) {
    if (++commands > size / GUI_MSG_HEADER_LENGTH) std::abort();  // each takes a header
    acks += takeAcks(sv[1]);
  }
  close(sv[0]);
  if (sender.joinable()) sender.join();
  acks += takeAcks(sv[1]);
  if (acks != commands) std::abort();  // one byte for each command read whole
  close(sv[1]);

  while (!queue_is_empty(&zir_state.queue)) {
    event_t* event = queue_pop_event(&zir_state.queue);
    if (event->handle != event_command_in_handle || event->mote >= ZIRNODES || event->time < 0) std::abort();
    auto* command = static_cast<incoming_command_data_t*>(event->data);
    // A queued command holds no more of its payload than its record reads.
    if (command->payLoad != nullptr && malloc_usable_size(command->payLoad) > 64) std::abort();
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
