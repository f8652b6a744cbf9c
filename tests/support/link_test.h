// The front-end link's tests over socket pairs: the two ends of a connection, messages as
// bytes, and a fixture that starts each test with no client and an empty queue.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/pc/event_queue.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/quil_state.h"
#include "platform/pc/records.h"
#include "types/dbg.h"

using Bytes = std::vector<uint8_t>;

// Both ends of a local stream; the simulator's end is `sim`, the front end's `peer`.
struct Pair {
  int sim = -1;
  int peer = -1;
  explicit Pair(int type = SOCK_STREAM) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, type, 0, fds), 0);
    sim = fds[0];
    peer = fds[1];
    timeval limit{10, 0};  // a broken test fails instead of hanging
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Pair() {
    if (sim >= 0) close(sim);
    if (peer >= 0) close(peer);
  }
  void send(const Bytes& b) const { ASSERT_EQ(::send(peer, b.data(), b.size(), 0), ssize_t(b.size())); }
  void ack() const { send({1}); }
  Bytes recv(size_t n) const {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(peer, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += size_t(r);
    }
    b.resize(got);
    return b;
  }
  bool readable(int ms) const {
    pollfd p{peer, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
};

inline Bytes header(uint16_t type, uint16_t mote, int64_t time, uint16_t len) {
  Bytes h;
  for (int shift : {8, 0}) h.push_back(uint8_t(type >> shift));
  for (int shift : {8, 0}) h.push_back(uint8_t(mote >> shift));
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(uint8_t(uint64_t(time) >> shift));
  for (int shift : {8, 0}) h.push_back(uint8_t(len >> shift));
  return h;
}

inline Bytes command(uint16_t type, uint16_t mote, int64_t time, const Bytes& payload) {
  Bytes b = header(type, mote, time, uint16_t(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline DebugMsgEvent debugEvent(const char* text) {
  DebugMsgEvent ev{};
  std::snprintf(ev.debugMessage, sizeof ev.debugMessage, "%s", text);
  return ev;
}

inline std::vector<event_t*> drainQueue() {
  std::vector<event_t*> events;
  ZIR_dbg_mode modes = dbg_modes;
  dbg_modes = 0;  // the pop messages are not under test here
  while (!queue_is_empty(&zir_state.queue)) events.push_back(queue_pop_event(&zir_state.queue));
  dbg_modes = modes;
  return events;
}

class ExternalComm : public testing::Test {
 protected:
  void SetUp() override {
    dbg_modes = DBG_ALL;
    GUI_enabled = 0;
    socketsInitialized = 1;
    for (int& fd : eventClients) fd = -1;
    for (int& fd : commandClients) fd = -1;
    eventClientCount = 0;
    for (eventRecords_t& r : eventRecords) r = {};
    recordsOffered = false;
    recordsWanted = 0;
    recordsStop = UINT64_MAX;
    zir_set_time(0);
    zir_set_current_node(0);
    queue_init(&zir_state.queue);
    external_comm_buffers_ = {};
    external_comm_msgs_ = {};
  }
  void TearDown() override {
    dbg_modes = 0;
    for (event_t* ev : drainQueue()) event_cleanup(ev);
    socketsInitialized = 0;
  }
  // As the accepting thread files a connection whose front end's end has port `port`.
  void file(int slot, const Pair& p, uint16_t port = 0) {
    pthread_mutex_lock(&eventClientsLock);
    eventClients[slot] = p.sim;
    eventRecords[slot] = eventRecords_t{port, 0, false, false, 0, 0};
    eventClientCount = eventClientCount + 1;
    pthread_cond_broadcast(&eventClientsCond);
    pthread_mutex_unlock(&eventClientsLock);
  }
};
