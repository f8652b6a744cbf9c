// The front-end link over socket pairs: event framing, delivery order, pacing and
// failures, and the reading and carrying out of commands. No port is bound here.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/pc/adjacency_list.h"
#include "platform/pc/event_queue.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/quil_state.h"
#include "platform/pc/rfm_model.h"
#include "tests/support/capture.h"
#include "types/dbg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both ends of a local stream; the simulator's end is `sim`, the front end's `peer`.
struct Pair {
  // A value of -1 means this end is no longer the pair's to close. A test sets it when the sender
  // or the test itself has closed the descriptor, since a second close could hit a number already
  // reused.
  int sim = -1;
  int peer = -1;
  // The default stream type has no message boundaries, so bytes of several sends can run together.
  // A test that needs each piece kept apart passes SOCK_SEQPACKET.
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
  // ASSERT here leaves this function, not the calling test: a short send is recorded as a failure
  // and the test goes on.
  void send(const Bytes& b) const { ASSERT_EQ(::send(peer, b.data(), b.size(), 0), ssize_t(b.size())); }
  void ack() const { send({1}); }
  // Collects n bytes however the stream splits them. On end of stream, an error or the receive
  // timeout it returns what has come so far, so callers must check the size before indexing.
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
  // poll also reports a closed stream as an event, so a false result means both that no byte is
  // waiting and that the simulator's end is still open.
  bool readable(int ms) const {
    pollfd p{peer, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
};

// Builds the 14 header bytes, most significant byte first: type (2), mote (2), time (8), payload
// length (2). Time 258 ends in the bytes 1, 2, and time -1 becomes eight 0xff bytes.
Bytes header(uint16_t type, uint16_t mote, int64_t time, uint16_t len) {
  Bytes h;
  for (int shift : {8, 0}) h.push_back(uint8_t(type >> shift));
  for (int shift : {8, 0}) h.push_back(uint8_t(mote >> shift));
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(uint8_t(uint64_t(time) >> shift));
  for (int shift : {8, 0}) h.push_back(uint8_t(len >> shift));
  return h;
}

// The length field is taken from the payload, so the two agree as long as the payload has at most
// 65535 bytes. A test that wants a length that is not fulfilled builds its bytes from header()
// instead.
Bytes command(uint16_t type, uint16_t mote, int64_t time, const Bytes& payload) {
  Bytes b = header(type, mote, time, uint16_t(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The record is zeroed first, so the bytes behind the text are zero on the wire too. Longer text
// is cut to fit and still ends in a NUL.
DebugMsgEvent debugEvent(const char* text) {
  DebugMsgEvent ev{};
  std::snprintf(ev.debugMessage, sizeof ev.debugMessage, "%s", text);
  return ev;
}

// Returns the events in the order the queue gives them up. They then belong to the caller, which
// must either clean them up or run their handlers.
std::vector<event_t*> drainQueue() {
  std::vector<event_t*> events;
  ZIR_dbg_mode modes = dbg_modes;
  dbg_modes = 0;  // the pop messages are not under test here
  while (!queue_is_empty(&zir_state.queue)) events.push_back(queue_pop_event(&zir_state.queue));
  dbg_modes = modes;
  return events;
}

// The link keeps its state in globals, so each test starts by resetting them: client tables, time,
// current node, queue and the per-node packet records. Clients are then placed in the tables
// directly, with no listening thread.
class ExternalComm : public testing::Test {
 protected:
  void SetUp() override {
    dbg_modes = DBG_ALL;
    GUI_enabled = 0;
    // Stands in for the real socket start-up; while this is 0, sendPlexaEvent returns without
    // sending or waiting.
    socketsInitialized = 1;
    // A slot holding -1 is free, and the sender passes over it.
    for (int& fd : eventClients) fd = -1;
    for (int& fd : commandClients) fd = -1;
    eventClientCount = 0;
    zir_set_time(0);
    zir_set_current_node(0);
    queue_init(&zir_state.queue);
    external_comm_buffers_ = {};
    external_comm_msgs_ = {};
  }
  void TearDown() override {
    dbg_modes = 0;
    // Releases events that a test left in the queue. Events a test has drained itself are no
    // longer there and are not cleaned up twice.
    for (event_t* ev : drainQueue()) event_cleanup(ev);
    socketsInitialized = 0;
  }
  // Makes p a listening client. Slot and count change together under the lock, and the broadcast
  // wakes a sender that is already waiting for a first client. The descriptor still belongs to p
  // unless the sender drops the client.
  void file(int slot, const Pair& p) {
    pthread_mutex_lock(&eventClientsLock);
    eventClients[slot] = p.sim;
    eventClientCount = eventClientCount + 1;
    pthread_cond_broadcast(&eventClientsCond);
    pthread_mutex_unlock(&eventClientsLock);
  }
};

// Swapping twice must give back the start value, so each case is checked in both directions. For
// example 258 is 0x0102 in its lowest two bytes and becomes 0x0201 in the highest two.
TEST(ExternalCommWire, Bswap64ReversesTheEightBytes) {
  const struct { int64_t in, out; } cases[] = {
      {0x0102030405060708, 0x0807060504030201},
      {258, 0x0201000000000000},
      {-1, -1},
      {0x80, int64_t(0x8000000000000000ull)},
      {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bswap_64(c.in), c.out);
    EXPECT_EQ(bswap_64(c.out), c.in);
  }
}

// The header travels most significant byte first, but the payload is the record's memory as it
// stands, here little-endian: time 4000000 is 0x3d0900 and goes out as 3d 09 00, while the value
// 12 goes out as 0c 00 00 00 and address 0x1234 as 34 12.
TEST_F(ExternalComm, EventBytesOnTheWire) {
  const DebugMsgEvent text = debugEvent("timer fired\n");
  const PlexaInitEvent init{12};
  const ADCDataReadyEvent adc{7, 0x0201};
  RadioMsgSentEvent radio{};
  radio.message.addr = 0x1234;
  const struct {
    uint16_t mote, type;
    int64_t time;
    const void* data;
    Bytes head;
    // Just the leading payload bytes are compared; payloadSize gives the full length that must
    // arrive.
    Bytes payloadStart;
    size_t payloadSize;
  } cases[] = {
      {3, AM_DEBUGMSGEVENT, 4000000, &text,
       {0, 0, 0, 3, 0, 0, 0, 0, 0, 0x3d, 0x09, 0, 0x02, 0}, {'t', 'i', 'm', 'e', 'r', ' '}, 512},
      {0xffff, AM_PLEXAINITEVENT, 0, &init,
       {0, 4, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}, {0x0c, 0, 0, 0}, 4},
      {1, AM_ADCDATAREADYEVENT, 258, &adc,
       {0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 0, 4}, {7}, 4},
      {2, AM_RADIOMSGSENTEVENT, -1, &radio,
       {0, 1, 0, 2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 44}, {0x34, 0x12}, 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Pair p;
    // Slot 1 is used while slot 0 is free, so the sender must look past an empty slot.
    file(1, p);
    p.ack();  // waiting already, so the call returns by itself
    sendPlexaEvent(c.mote, c.type, c.time, c.data);
    Bytes got = p.recv(14 + c.payloadSize);
    ASSERT_EQ(got.size(), 14 + c.payloadSize);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 14), c.head);
    EXPECT_EQ(Bytes(got.begin() + 14, got.begin() + 14 + c.payloadStart.size()), c.payloadStart);
    // Nothing may follow the announced payload, or the front end would take the surplus for the
    // next header.
    EXPECT_FALSE(p.readable(0));
    // Emptied before p's destructor closes the descriptor, so the table does not keep a closed
    // number.
    eventClients[1] = -1;
  }
}

TEST_F(ExternalComm, DebugTextAndItsNulTravelInFull512Bytes) {
  Pair p;
  file(0, p);
  p.ack();
  const DebugMsgEvent ev = debugEvent("LEDS: Red on.\n");
  sendPlexaEvent(3, AM_DEBUGMSGEVENT, 0, &ev);
  Bytes got = p.recv(14 + 512);
  ASSERT_EQ(got.size(), 526u);
  // Building the string from a bare pointer stops at the first NUL, so equality shows that the
  // terminator arrived right behind the text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()) + 14), "LEDS: Red on.\n");
}

TEST_F(ExternalComm, NothingIsSentOrAwaitedWhenNoOneListens) {
  Pair p;
  // An unknown type goes nowhere, even with a client waiting.
  file(0, p);
  p.ack();
  const DebugMsgEvent ev = debugEvent("x");
  sendPlexaEvent(0, 42, 0, &ev);
  EXPECT_FALSE(p.readable(50));
  // Before the sockets exist, nothing waits, not even with -gui.
  eventClients[0] = -1;
  // With -gui on, a sender without clients would wait, so it is socketsInitialized alone that lets
  // this call return.
  GUI_enabled = 1;
  socketsInitialized = 0;
  sendPlexaEvent(0, AM_DEBUGMSGEVENT, 0, &ev);
  EXPECT_FALSE(plexaEventsWanted());
  // Without -gui and without clients the event is dropped, not kept for later.
  socketsInitialized = 1;
  GUI_enabled = 0;
  // file() raised the count earlier, and clearing the slot did not lower it, so it is reset by
  // hand.
  eventClientCount = 0;
  EXPECT_FALSE(plexaEventsWanted());
  sendPlexaEvent(0, AM_DEBUGMSGEVENT, 0, &ev);
  // The client joins after the event was sent. It makes events wanted again, yet must not receive
  // the one that was dropped.
  file(0, p);
  EXPECT_TRUE(plexaEventsWanted());
  EXPECT_FALSE(p.readable(50));
}

TEST_F(ExternalComm, SlotOrderEachAcknowledgedBeforeTheNext) {
  Pair first, second;
  file(0, first);
  file(2, second);
  const DebugMsgEvent ev = debugEvent("hello\n");
  // The send blocks until each client has answered, so it needs its own thread while this one
  // plays both clients. ev is captured by reference and stays alive until the join.
  std::thread sender([&] { sendPlexaEvent(5, AM_DEBUGMSGEVENT, 10, &ev); });
  EXPECT_EQ(first.recv(526).size(), 526u);
  // Slot 0 has its whole event but has not answered, so for these 200 ms the sender must still be
  // waiting for its byte.
  EXPECT_FALSE(second.readable(200)) << "slot 2 was served before slot 0 acknowledged";
  first.ack();
  EXPECT_EQ(second.recv(526).size(), 526u);
  second.ack();
  sender.join();
}

TEST_F(ExternalComm, FailedClientIsDroppedAndClosedWhileLaterSlotsReceive) {
  Pair gone, stays;
  file(0, gone);
  file(1, stays);
  // With the peer closed, the write to slot 0 fails. Such a write raises SIGPIPE by default, which
  // would end the process, so reaching the checks below also shows that the sender avoids it.
  close(gone.peer);
  gone.peer = -1;
  int goneFd = gone.sim;
  gone.sim = -1;  // the sender closes it
  // Put in place beforehand because the send runs on this thread and would otherwise block on slot
  // 1.
  stays.ack();
  const DebugMsgEvent ev = debugEvent("still here\n");
  sendPlexaEvent(1, AM_DEBUGMSGEVENT, 0, &ev);
  EXPECT_EQ(stays.recv(526).size(), 526u);
  EXPECT_EQ(eventClients[0], -1);
  EXPECT_EQ(eventClients[1], stays.sim);
  EXPECT_EQ(eventClientCount.load(), 1);
  errno = 0;
  // F_GETFD fails with EBADF when the number is not open. The check works because nothing opened a
  // descriptor since that could have taken the same number.
  EXPECT_EQ(fcntl(goneFd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(ExternalComm, ClientThatNeverAcknowledgesGetsExactlyOneEvent) {
  Pair p;
  file(0, p);
  std::atomic<bool> done{false};
  // The first call stays in its wait for the acknowledgement, so the second event must not appear
  // and done must stay false until the peer closes.
  std::thread sender([&] {
    const DebugMsgEvent ev = debugEvent("one\n");
    sendPlexaEvent(0, AM_DEBUGMSGEVENT, 0, &ev);
    sendPlexaEvent(0, AM_DEBUGMSGEVENT, 1, &ev);
    done = true;
  });
  EXPECT_EQ(p.recv(526).size(), 526u);
  EXPECT_FALSE(p.readable(300));
  EXPECT_FALSE(done);
  // Closing ends the stall: end of stream stands for the byte, and the next send fails.
  close(p.peer);
  p.peer = -1;
  // Joined before the slot is read: the second send is what fails and sets it to -1.
  sender.join();
  EXPECT_EQ(eventClients[0], -1);
  p.sim = -1;  // closed by the sender
}

TEST_F(ExternalComm, WithGuiTheSenderWaitsForAFirstClient) {
  GUI_enabled = 1;
  EXPECT_TRUE(plexaEventsWanted());
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const DebugMsgEvent ev = debugEvent("early\n");
    sendPlexaEvent(0, AM_DEBUGMSGEVENT, 0, &ev);
    done = true;
  });
  // Gives the sender 0.2 s to reach its wait, so that a version of it that drops the event would
  // have set done by now.
  usleep(200000);
  EXPECT_FALSE(done);
  Pair p;
  // The acknowledgement is queued before the client is filed, so once woken the sender can deliver
  // the event and finish by itself.
  p.ack();
  file(3, p);
  Bytes got = p.recv(526);
  sender.join();
  ASSERT_EQ(got.size(), 526u);
  EXPECT_STREQ(reinterpret_cast<const char*>(got.data()) + 14, "early\n");
}

// Both threads write the same numbers into the header and the text, so a mixture of two events
// shows up as a mismatch. The client checks each of the 600 events before it acknowledges.
TEST_F(ExternalComm, TwoSendingThreadsNeverInterleaveOnOneConnection) {
  Pair p;
  file(0, p);
  constexpr int perThread = 300;
  std::atomic<int> whole{0}, early{0};
  std::thread client([&] {
    for (int i = 0; i < 2 * perThread; i++) {
      Bytes got = p.recv(526);
      if (got.size() != 526) {
        // After a short read no more acknowledgements will come. Shutting the stream down makes
        // the senders' waits and writes end, so the joins below return and the count reports the
        // failure.
        shutdown(p.peer, SHUT_RDWR);
        return;
      }
      int mote = (got[2] << 8) | got[3];
      char expect[64];
      // Bytes 10 and 11 are the low end of the time, which carries the event's number. Two are
      // needed as it runs to 299: 0x012b arrives as 1 and 0x2b.
      std::snprintf(expect, sizeof expect, "from %d number %d\n", mote, got[11] | (got[10] << 8));
      // Type 0 is the debug message, and the length bytes 2, 0 are 2 * 256 = 512.
      if (got[0] == 0 && got[1] == 0 && got[12] == 2 && got[13] == 0 &&
          std::strcmp(reinterpret_cast<const char*>(got.data()) + 14, expect) == 0)
        whole++;
      // A second message before the acknowledgement would break the exchange.
      if (p.readable(1)) early++;
      p.ack();
    }
  });
  auto sendAll = [](uint16_t mote) {
    for (int i = 0; i < perThread; i++) {
      char text[64];
      std::snprintf(text, sizeof text, "from %d number %d\n", mote, i);
      const DebugMsgEvent ev = debugEvent(text);
      sendPlexaEvent(mote, AM_DEBUGMSGEVENT, i, &ev);
    }
  };
  std::thread a(sendAll, 1), b(sendAll, 2);
  a.join();
  b.join();
  client.join();
  EXPECT_EQ(whole.load(), 2 * perThread);
  EXPECT_EQ(early.load(), 0);
}

// Commands

std::string readOne(const Pair& p, int* result) {
  // The return value of the call leaves through the pointer because capture_stdout hands back the
  // printed text. Callers preset it to a value other than the expected one.
  return capture_stdout([&] { *result = readPlexaCommand(p.sim); });
}

// The pieces are 5, 5 and 4 bytes, so the reader must resume at offsets 0, 5 and 10, which its
// messages show.
TEST_F(ExternalComm, HeaderInThreePiecesIsReadWholeAndQueuedAtNow) {
  Pair p(SOCK_SEQPACKET);  // each read returns at most one of the pieces
  zir_set_time(1000);
  Bytes h = header(AM_TURNONMOTECOMMAND, 0, 0, 0);
  p.send(Bytes(h.begin(), h.begin() + 5));
  p.send(Bytes(h.begin() + 5, h.begin() + 10));
  p.send(Bytes(h.begin() + 10, h.end()));
  int result = 7;
  std::string out = readOne(p, &result);
  EXPECT_EQ(result, 0);
  char expect[512];
  std::snprintf(expect, sizeof expect,
                "SIM: Reading command from client fd %d\n"
                "SIM: Reading in GuiMsg header of size 14 with length 0\n"
                "SIM: Reading in GuiMsg header of size 14 with length 5\n"
                "SIM: Reading in GuiMsg header of size 14 with length 10\n"
                "SIM: Command type 5 mote 0 time 0x0 payloadlen 0\n"
                "0: SIM: Enqueuing command event 0x",
                p.sim);
  // Compared up to "0x" because the event's address follows and differs from run to run.
  EXPECT_EQ(out.substr(0, std::strlen(expect)), expect);
  EXPECT_EQ(p.recv(1).size(), 1u) << "no acknowledgement";
  std::vector<event_t*> events = drainQueue();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->time, 1000);  // an earlier time is raised to now
  EXPECT_EQ(events[0]->mote, 0);
  EXPECT_EQ(events[0]->force, 1);  // node 0 too must be reachable while off
  EXPECT_EQ(events[0]->handle, event_command_in_handle);
  event_cleanup(events[0]);
}

TEST_F(ExternalComm, DisconnectInsideACommandAppliesNothing) {
  Bytes headerPart = header(AM_TURNONMOTECOMMAND, 1, 0, 0);
  // Leaves 10 of the 14 header bytes, so the time is cut off and the length is absent.
  headerPart.resize(10);
  Bytes payloadPart = header(AM_RADIOMSGSENDCOMMAND, 1, 0, 60);
  // The header announces 60 payload bytes, and 20 follow.
  payloadPart.resize(payloadPart.size() + 20, 0xab);
  const struct {
    const char* what;
    Bytes sent;
    const char* prefix;  // the payload's message carries the node prefix
  } cases[] = {
      {"after 10 header bytes", headerPart, ""},
      {"inside the payload", payloadPart, "0: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    p.send(c.sent);
    // Ends just the sending direction: the reader sees end of stream, while the peer can still
    // notice an acknowledgement if one were written.
    shutdown(p.peer, SHUT_WR);
    int result = 0;
    std::string out = readOne(p, &result);
    EXPECT_EQ(result, -1);
    char closing[64];
    std::snprintf(closing, sizeof closing, "%sSIM: Closing client socket %d.\n", c.prefix, p.sim);
    ASSERT_GE(out.size(), std::strlen(closing));
    // The closing message must be the last thing printed. The size check before it keeps the
    // subtraction from wrapping below zero.
    EXPECT_EQ(out.substr(out.size() - std::strlen(closing)), closing);
    EXPECT_TRUE(queue_is_empty(&zir_state.queue));
    EXPECT_FALSE(p.readable(50)) << "a broken command was acknowledged";
  }
}

TEST_F(ExternalComm, CommandsBackToBackGetOneAcknowledgementEach) {
  Pair p;
  // The three bytes have no use for this type but must be taken off the stream, or the next header
  // would start with 9, 9, 9.
  Bytes both = command(AM_TURNONMOTECOMMAND, 1, 0, {9, 9, 9});  // payload read and ignored
  Bytes second = command(AM_TURNOFFMOTECOMMAND, 2, 40, {});
  both.insert(both.end(), second.begin(), second.end());
  p.send(both);
  int r1 = 1, r2 = 1;
  capture_stdout([&] {
    r1 = readPlexaCommand(p.sim);
    r2 = readPlexaCommand(p.sim);
  });
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(p.recv(2).size(), 2u);
  EXPECT_FALSE(p.readable(0));
  std::vector<event_t*> events = drainQueue();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->mote, 1);
  EXPECT_EQ(events[1]->mote, 2);
  // Time 40 is kept because the clock stands at 0; a time is changed only if it lies in the past.
  EXPECT_EQ(events[1]->time, 40);
  for (event_t* ev : events) event_cleanup(ev);
}

// A refused command still returns 0 and is acknowledged, so the connection and its framing go on.
// The cases also fix which check speaks first: type 42 with mote 5000 is refused for its mote, not
// its type.
TEST_F(ExternalComm, CommandsThatCannotBeCarriedOutAreAcknowledgedAndDropped) {
  const struct {
    uint16_t type, mote;
    // Numbers in a payload are little-endian: e8 03 is 1000, the first mote number refused, and 88
    // 13 00 00 is 5000. The 44 zero bytes are a full packet, so that case fails on its mote number
    // alone.
    Bytes payload;
    const char* message;
  } cases[] = {
      {AM_TURNONMOTECOMMAND, 1000, {}, "ERROR: Dropping command type 5 for mote 1000: motes are numbered below 1000.\n"},
      {AM_RADIOMSGSENDCOMMAND, 65535, Bytes(44), "ERROR: Dropping command type 7 for mote 65535: motes are numbered below 1000.\n"},
      {42, 5000, {}, "ERROR: Dropping command type 42 for mote 5000: motes are numbered below 1000.\n"},
      {AM_SETLINKPROBCOMMAND, 2, {}, "ERROR: Dropping command type 9 for mote 2: payload of 0 bytes, 8 needed.\n"},
      {AM_SETLINKPROBCOMMAND, 2, {5, 0, 0, 0}, "ERROR: Dropping command type 9 for mote 2: payload of 4 bytes, 8 needed.\n"},
      {AM_SETLINKPROBCOMMAND, 2, {0xe8, 0x03, 0, 0, 0x88, 0x13, 0, 0}, "ERROR: Dropping command type 9 for link 2->1000: motes are numbered below 1000.\n"},
      {AM_SETLINKPROBCOMMAND, 1001, {5, 0, 0, 0, 0x88, 0x13, 0, 0}, "ERROR: Dropping command type 9 for link 1001->5: motes are numbered below 1000.\n"},
      {AM_SETADCPORTVALUECOMMAND, 3, {7, 0, 1}, "ERROR: Dropping command type 10 for mote 3: payload of 3 bytes, 4 needed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Pair p;
    p.send(command(c.type, c.mote, 0, c.payload));
    int result = 1;
    std::string out = readOne(p, &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("Enqueuing"), std::string::npos);
    EXPECT_TRUE(queue_is_empty(&zir_state.queue));
    EXPECT_EQ(p.recv(1).size(), 1u);
  }
}

// The payload holds the target mote in bytes 0 and 1 and the probability in bytes 4 to 7, in
// ten-thousandths: 0x1388 is 5000, which gives 0.5. The 0xee bytes between them must have no
// influence.
TEST_F(ExternalComm, SetLinkTakesEffectAtOnceWhateverItsTime) {
  Pair p;
  // node 2 to node 5, probability 0.5, for a time far ahead
  p.send(command(AM_SETLINKPROBCOMMAND, 2, 400000000, {5, 0, 0xee, 0xee, 0x88, 0x13, 0, 0}));
  int result = 1;
  readOne(p, &result);
  EXPECT_EQ(result, 0);
  // Nothing is queued although the command names a later time: the link was changed during the
  // read itself.
  EXPECT_TRUE(queue_is_empty(&zir_state.queue));
  const link_t* link = radio_connectivity[2];
  while (link != nullptr && link->mote != 5) link = link->next_link;
  ASSERT_NE(link, nullptr);
  EXPECT_DOUBLE_EQ(link->data, 0.5);
}

// With a valid mote, an unknown type is queued like the others, and the complaint comes only when
// the event runs.
TEST_F(ExternalComm, UnknownTypeIsReportedWhenHandled) {
  Pair p;
  p.send(command(42, 7, 0, {1, 2}));
  int result = 1;
  readOne(p, &result);
  std::vector<event_t*> events = drainQueue();
  ASSERT_EQ(events.size(), 1u);
  // Events that these tests run through their handler are not cleaned up afterwards; event_cleanup
  // is called for the ones that were not run.
  std::string out = capture_stdout([&] { events[0]->handle(events[0], &zir_state); });
  const std::string expect =
      "SIM: Handling incoming command type 42 for mote 7\n"
      "SIM: Unrecognizable command type received from Vistrel 42\n";
  EXPECT_EQ(out.substr(0, expect.size()), expect);
  EXPECT_EQ(result, 0);
}

// The counter application has no packet hooks: a packet takes the same road whether its
// node is on or off (node 4 is off here), and nothing more is said of it.
TEST_F(ExternalComm, RadioAndUartPacketsFillTheNodesRecordUpTo44Bytes) {
  const struct { uint16_t type; const char* message; } kinds[] = {
      {AM_RADIOMSGSENDCOMMAND, "SIM: Handling incoming command type 7 for mote 4\n"
                               "SIM: Enqueueing radio message for mote 4 (payloadlen 60)\n"},
      {AM_UARTMSGSENDCOMMAND, "SIM: Handling incoming command type 8 for mote 4\n"
                              "SIM: Enqueueing UART message for mote 4 (payloadlen 60)\n"}};
  zir_state.moteOn[4] = false;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    // Both kinds share the same per-node state, so it is cleared for each. With no buffer set, the
    // first packet goes into external_comm_msgs_[4].
    external_comm_buffers_ = {};
    external_comm_msgs_[4] = {};
    Bytes payload(60);
    // Byte i holds i + 1, so a position can be told from its value: the address reads 0x0201 from
    // bytes 0 and 1, and the last of the 44 bytes kept is 44.
    for (int i = 0; i < 60; i++) payload[i] = uint8_t(i + 1);
    GuiMsg* msg = static_cast<GuiMsg*>(event_record_alloc(sizeof(GuiMsg)));
    *msg = {k.type, 4, 0, 60};
    char* bytes = static_cast<char*>(std::malloc(60));
    std::memcpy(bytes, payload.data(), 60);
    event_t* ev = event_alloc();
    event_command_in_create(ev, msg, bytes);
    zir_set_current_node(4);
    // Narrowed to this one mode because the output is compared whole below.
    dbg_modes = DBG_SIM;
    std::string out = capture_stdout([&] { ev->handle(ev, &zir_state); });
    dbg_modes = DBG_ALL;
    EXPECT_EQ(out, k.message);
    ZIR_Msg& rec = external_comm_msgs_[4];
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&rec);
    EXPECT_EQ(rec.addr, 0x0201);
    EXPECT_EQ(rec.group, ZIR_AM_GROUP);
    EXPECT_EQ(rec.crc, 1);  // the receive hook saw it
    EXPECT_EQ(raw[42], 43);
    EXPECT_EQ(raw[43], 44);
    // After the first packet the node has a buffer set, and that is where the next packet is
    // written.
    EXPECT_NE(external_comm_buffers_[4], nullptr);

    // A short packet leaves the rest of the record as it was.
    ZIR_MsgPtr next = external_comm_buffers_[4];
    // The fill value marks bytes the two-byte packet does not touch.
    std::memset(next, 0x5a, sizeof(ZIR_Msg));
    msg = static_cast<GuiMsg*>(event_record_alloc(sizeof(GuiMsg)));
    *msg = {k.type, 4, 0, 2};
    bytes = static_cast<char*>(std::malloc(2));
    bytes[0] = 1;
    bytes[1] = 2;
    ev = event_alloc();
    event_command_in_create(ev, msg, bytes);
    capture_stdout([&] { ev->handle(ev, &zir_state); });
    const uint8_t* again = reinterpret_cast<const uint8_t*>(next);
    EXPECT_EQ(again[0], 1);
    EXPECT_EQ(again[2], 0x5a);
    EXPECT_EQ(again[43], 0x5a);
    // Two bytes cover just the address, so the group here was set by the handler and not copied
    // from the packet.
    EXPECT_EQ(next->group, ZIR_AM_GROUP);
  }
}

// The framing needs every announced byte read; the queued command keeps only what its
// record reads, so 65535 announced bytes cost no more than 44.
TEST_F(ExternalComm, LongPayloadIsReadWholeAndOnlyItsRecordIsKept) {
  Pair p;
  Bytes payload(65535);
  // The values wrap every 256 bytes, but the 44 that are kept still read 1 to 44.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i + 1);
  Bytes stream = command(AM_RADIOMSGSENDCOMMAND, 4, 0, payload);
  // A second command right behind the payload is the test of the framing: one byte too many or too
  // few read would garble its header.
  Bytes next = command(42, 5, 0, {});
  stream.insert(stream.end(), next.begin(), next.end());
  // More than the pair's buffer holds: sent while the reader reads.
  std::thread sender([&] { EXPECT_EQ(::send(p.peer, stream.data(), stream.size(), 0), ssize_t(stream.size())); });
  int r1 = 1, r2 = 1;
  dbg_modes = 0;
  r1 = readPlexaCommand(p.sim);
  r2 = readPlexaCommand(p.sim);
  sender.join();
  dbg_modes = DBG_ALL;
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(p.recv(2).size(), 2u);
  std::vector<event_t*> events = drainQueue();
  ASSERT_EQ(events.size(), 2u);
  auto* radio = static_cast<incoming_command_data_t*>(events[0]->data);
  // The message keeps the announced length, which the handler prints later, though far fewer bytes
  // are stored. Code that reads the payload must not take this as the size of the block.
  EXPECT_EQ(radio->msg->payLoadLen, 65535);
  ASSERT_NE(radio->payLoad, nullptr);
  // The allocator may round a request up, so the bound is 64 and not 44.
  EXPECT_LE(malloc_usable_size(radio->payLoad), 64u);
  EXPECT_EQ(static_cast<incoming_command_data_t*>(events[1]->data)->msg->moteID, 5);

  zir_set_current_node(4);
  std::string out = capture_stdout([&] { events[0]->handle(events[0], &zir_state); });
  EXPECT_NE(out.find("SIM: Enqueueing radio message for mote 4 (payloadlen 65535)\n"), std::string::npos) << out;
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&external_comm_msgs_[4]);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[42], 43);
  EXPECT_EQ(raw[43], 44);
  // The first event went through its handler; this one was only inspected.
  event_cleanup(events[1]);
}

}  // namespace

TEST(ExternalCommAccept, APeerThatIsGoneIsNotFatal) {
  // Nothing is pending on a non-blocking listener, so accept fails the way it does for a
  // connection that died before it was taken: the thread goes on, the process does not end.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // any free port
  ASSERT_EQ(listen(fd, 1), 0);
  // Without this flag accept would wait for a connection that does not come, and the test would
  // hang.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(acceptConnection(fd), -1);
  close(fd);
}
