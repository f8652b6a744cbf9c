// The front-end link and the text form of simulated time.
// Three threads meet here: the main thread sends events, the accepting thread files
// front ends, the command-reading thread reads commands (and may send events too).
#include "platform/pc/external_comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/pc/Quil.h"
#include "platform/pc/adc_model.h"
#include "platform/pc/application.h"
#include "platform/pc/event_queue.h"
#include "platform/pc/quil_state.h"
#include "platform/pc/random.h"
#include "platform/pc/records.h"
#include "platform/pc/results.h"
#include "platform/pc/results_run.h"
#include "platform/pc/rfm_model.h"
#include "platform/pc/zir.h"
#include "types/dbg.h"

int printTime(char* buf, int len) { return printOtherTime(buf, len, zir_now()); }

int GUI_enabled;
std::atomic<int> socketsInitialized;
int commandServerSocket = -1;
int eventServerSocket = -1;
int commandClients[MAX_CLIENTS];
int eventClients[MAX_CLIENTS];
// Statically initialised with default attributes, so that a thread that prints before
// initializeSockets has run never touches an uninitialised lock.
pthread_mutex_t commandClientsLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t eventClientsLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t commandClientsCond = PTHREAD_COND_INITIALIZER;
pthread_cond_t eventClientsCond = PTHREAD_COND_INITIALIZER;
pthread_t clientAcceptThread;
pthread_t commandReadThread;
std::atomic<int> eventClientCount;
eventRecords_t eventRecords[MAX_CLIENTS];
std::atomic<uint64_t> recordsStop{UINT64_MAX};
static uint64_t recordsLimit = UINT64_MAX;  // under eventClientsLock

// The right to send events, handed out first come, first served: a mutex would let the
// main thread, which sends again right after each acknowledgement, starve the command
// thread waiting to forward an error. Lock order (locks.h): the turn, then eventClientsLock.
static pthread_mutex_t sendTurnLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t sendTurnCond = PTHREAD_COND_INITIALIZER;
static uint64_t sendTurnNext;     // the ticket the next sender draws
static uint64_t sendTurnServing;  // the ticket whose holder may send now

static void beginSendTurn() {
  pthread_mutex_lock(&sendTurnLock);
  uint64_t mine = sendTurnNext++;
  while (mine != sendTurnServing) pthread_cond_wait(&sendTurnCond, &sendTurnLock);
  pthread_mutex_unlock(&sendTurnLock);
}

static void endSendTurn() {
  pthread_mutex_lock(&sendTurnLock);
  sendTurnServing++;
  pthread_cond_broadcast(&sendTurnCond);
  pthread_mutex_unlock(&sendTurnLock);
}
std::array<ZIR_Msg, ZIRNODES> external_comm_msgs_;
std::array<ZIR_MsgPtr, ZIRNODES> external_comm_buffers_;

// Command connections accepted but not yet filed. The accepting thread never takes
// commandClientsLock (the command thread may hold it while it waits for a front end to
// take a forwarded message), so it leaves new connections here and wakes the command
// thread through the pipe. The lock is held only for a push or a drain (order: locks.h).
static pthread_mutex_t pendingCommandLock = PTHREAD_MUTEX_INITIALIZER;
static int pendingCommandClients[2 * MAX_CLIENTS];
static int pendingCommandCount;
static int commandWakePipe[2] = {-1, -1};  // [0] in the command thread's read set

int64_t bswap_64(int64_t n) {
  uint64_t u = static_cast<uint64_t>(n);
  uint64_t r = 0;
  for (int i = 0; i < 8; i++) {
    r = (r << 8) | (u & 0xff);
    u >>= 8;
  }
  return static_cast<int64_t>(r);
}

static uint16_t getLittle16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}

static uint32_t getLittle32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// What the senders read without the lock: how many event clients there are, which kinds of
// record some of them want, and when the run loop next stops for figures. Caller holds
// eventClientsLock.
static void countEventClients() {
  int n = 0;
  uint16_t kinds = 0;
  int64_t due = INT64_MAX;
  for (int i = 0; i < MAX_CLIENTS; i++) {
    if (eventClients[i] == -1) continue;
    n++;
    kinds |= eventRecords[i].kinds;
    if ((eventRecords[i].kinds & RECORD_FIGURES) != 0) due = std::min(due, eventRecords[i].figuresDue);
  }
  eventClientCount.store(n, std::memory_order_relaxed);
  recordsWanted.store(kinds, std::memory_order_relaxed);
  recordsStop.store(std::min(recordsLimit, static_cast<uint64_t>(std::max<int64_t>(due, 0))), std::memory_order_relaxed);
}

void setRecordsLimit(uint64_t limit) {
  pthread_mutex_lock(&eventClientsLock);
  recordsLimit = limit;
  countEventClients();
  pthread_mutex_unlock(&eventClientsLock);
}

int createServerSocket(int16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Could not create server socket: %s\n", std::strerror(errno));
    zir_exit(-1);
  }
  int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  while (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Could not bind server socket to port %d: %s\n", port,
              std::strerror(errno));
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Perhaps another copy of PLEXA is already running?\n");
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Will retry in 10 seconds.\n");
    zir_flush_stdout();
    sleep(10);
  }
  if (listen(fd, 1) < 0) {
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Could not listen on server socket: %s\n", std::strerror(errno));
    zir_exit(-1);
  }
  dbg_clear(DBG_SIM, "SIM: Created server socket listening on port %d.\n", port);
  return fd;
}

// A connection that failed between its arrival and the accept leaves its network error
// to accept: that is the peer's failure, not the server's, so it is not fatal (-1 then).
static bool peerFailed(int err) {
  switch (err) {
    case ECONNABORTED: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ENETDOWN: case EAGAIN:
      return true;
    default:
      return false;
  }
}

int acceptConnection(int servfd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd;
  do {
    fd = accept(servfd, reinterpret_cast<sockaddr*>(&peer), &len);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && !peerFailed(errno)) zir_exit(-1);
  return fd;
}

void addClient(int* clientSockets, int clifd) {
  for (int i = 0; i < MAX_CLIENTS; i++) {
    if (clientSockets[i] == -1) {
      clientSockets[i] = clifd;
      return;
    }
  }
  close(clifd);
}

static void handOverCommandClient(int clifd) {
  pthread_mutex_lock(&pendingCommandLock);
  bool queued = pendingCommandCount < static_cast<int>(std::size(pendingCommandClients));
  if (queued) pendingCommandClients[pendingCommandCount++] = clifd;
  pthread_mutex_unlock(&pendingCommandLock);
  if (!queued) {
    close(clifd);  // more waiting than the table could ever take
    return;
  }
  char wake = 1;
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  (void)!write(commandWakePipe[1], &wake, 1);
}

// Start-up waits for each link thread to announce itself before it goes on, so the
// first lines of every run come in the same order, however the threads are scheduled.
// Nothing is taken under threadsRunningLock (locks.h).
static pthread_mutex_t threadsRunningLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t threadsRunningCond = PTHREAD_COND_INITIALIZER;
static int threadsRunning;

static void announceRunning(const char* text) {
  dbg_clear(DBG_SIM, "%s", text);
  pthread_mutex_lock(&threadsRunningLock);
  threadsRunning++;
  pthread_cond_broadcast(&threadsRunningCond);
  pthread_mutex_unlock(&threadsRunningLock);
}

static void waitUntilRunning(int count) {
  pthread_mutex_lock(&threadsRunningLock);
  while (threadsRunning < count) pthread_cond_wait(&threadsRunningCond, &threadsRunningLock);
  pthread_mutex_unlock(&threadsRunningLock);
}

// An event connection joins the clients; a request for records names it by the port of the
// front end's end.
static void fileEventClient(int clifd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const uint16_t port = getpeername(clifd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? ntohs(peer.sin_port) : 0;
  pthread_mutex_lock(&eventClientsLock);
  addClient(eventClients, clifd);
  for (int i = 0; i < MAX_CLIENTS; i++) {
    if (eventClients[i] == clifd) eventRecords[i] = eventRecords_t{port, 0, false, false, 0, 0};
  }
  countEventClients();
  pthread_cond_broadcast(&eventClientsCond);
  pthread_mutex_unlock(&eventClientsLock);
}

// Waits with poll, never select: descriptors are numbers of any size (a parent may leave
// a thousand open), and a select set holds only those below FD_SETSIZE.
void* clientAcceptThreadFunc(void*) {
  announceRunning("SIM: clientAcceptThread running.\n");
  for (;;) {
    pollfd ports[2] = {{commandServerSocket, POLLIN, 0}, {eventServerSocket, POLLIN, 0}};
    // After a failed wait the results say nothing; accepting on their word could block here.
    if (poll(ports, 2, -1) < 0) continue;
    // Event connections first: a front end connects its event port, then asks for records on
    // a command connection naming it, and the request must find it filed. A command
    // connection made after the event one finds it waiting here in the same round at the latest.
    if (ports[1].revents != 0) {
      int clifd = acceptConnection(eventServerSocket);
      if (clifd >= 0) fileEventClient(clifd);
    }
    if (ports[0].revents != 0) {
      int clifd = acceptConnection(commandServerSocket);
      if (clifd >= 0) handOverCommandClient(clifd);
    }
  }
  return nullptr;
}

// Files what the accepting thread left; called with commandClientsLock held.
static void fileWaitingCommandClients() {
  char sink[64];
  while (read(commandWakePipe[0], sink, sizeof sink) > 0) {
  }
  int waiting[std::size(pendingCommandClients)];
  pthread_mutex_lock(&pendingCommandLock);
  int n = pendingCommandCount;
  std::copy(pendingCommandClients, pendingCommandClients + n, waiting);
  pendingCommandCount = 0;
  pthread_mutex_unlock(&pendingCommandLock);
  for (int i = 0; i < n; i++) addClient(commandClients, waiting[i]);
  if (n > 0) pthread_cond_broadcast(&commandClientsCond);
}

// What poll reports for a connection, as the two sets of a select: readable (data, the end
// of the stream or an error, which the read then meets) and exceptional (urgent data).
static constexpr short commandReadable = POLLIN | POLLHUP | POLLERR;
static constexpr short commandExceptional = POLLPRI;

void* commandReadThreadFunc(void*) {
  announceRunning("SIM: commandReadThread running.\n");
  for (;;) {
    // Entry 0 is the wake-up pipe, entry 1 + i the connection in slot i (-1: poll skips it).
    pollfd watched[1 + MAX_CLIENTS];
    pthread_mutex_lock(&commandClientsLock);
    fileWaitingCommandClients();
    // The wake-up pipe stands in for commandClientsCond: it also wakes a thread that
    // is blocked in poll, which a condition cannot.
    watched[0] = {commandWakePipe[0], POLLIN, 0};
    for (int i = 0; i < MAX_CLIENTS; i++) watched[1 + i] = {commandClients[i], POLLIN | POLLPRI, 0};
    pthread_mutex_unlock(&commandClientsLock);

    if (poll(watched, 1 + MAX_CLIENTS, 5000) < 0) {
      dbg_clear(DBG_SIM, "SIM: commandReadThreadFunc: error in select(): %s\n", std::strerror(errno));
      for (pollfd& p : watched) p.revents = 0;  // read nothing on the word of a failed wait
    }

    pthread_mutex_lock(&commandClientsLock);
    for (int i = 0; i < MAX_CLIENTS; i++) {
      const pollfd& seen = watched[1 + i];
      int fd = commandClients[i];
      if (fd != -1 && fd == seen.fd && (seen.revents & commandReadable) && readPlexaCommand(fd) < 0) {
        close(fd);
        commandClients[i] = -1;
      }
      fd = commandClients[i];
      if (fd != -1 && fd == seen.fd && (seen.revents & commandExceptional)) {
        close(fd);
        commandClients[i] = -1;
      }
    }
    pthread_mutex_unlock(&commandClientsLock);
  }
  return nullptr;
}

// A link thread never draws from the run's random stream, which has no lock.
static void* linkThread(void* body) {
  zir_rand_forbid_thread();
  return reinterpret_cast<void* (*)(void*)>(body)(nullptr);
}

static void startThread(pthread_t* thread, void* (*body)(void*), const char* name) {
  int err = pthread_create(thread, nullptr, linkThread, reinterpret_cast<void*>(body));
  if (err != 0) {
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Could not start %s: %s\n", name, std::strerror(err));
    zir_exit(-1);
  }
}

void initializeSockets() {
  dbg_clear(DBG_SIM, "SIM: Initializing sockets\n");
  for (int i = 0; i < MAX_CLIENTS; i++) {
    commandClients[i] = -1;
    eventClients[i] = -1;
  }
  commandServerSocket = createServerSocket(COMMAND_PORT);
  eventServerSocket = createServerSocket(EVENT_PORT);
  if (pipe(commandWakePipe) < 0) {
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Could not create the command wake-up pipe: %s\n",
              std::strerror(errno));
    zir_exit(-1);
  }
  (void)fcntl(commandWakePipe[0], F_SETFL, O_NONBLOCK);
  (void)fcntl(commandWakePipe[1], F_SETFL, O_NONBLOCK);
  startThread(&clientAcceptThread, clientAcceptThreadFunc, "clientAcceptThread");
  waitUntilRunning(1);
  startThread(&commandReadThread, commandReadThreadFunc, "commandReadThread");
  waitUntilRunning(2);
  socketsInitialized.store(1, std::memory_order_relaxed);
}

// A main thread that waits for a front end while a signal asks for the results file writes
// it from here (and goes no further); called with eventClientsLock held.
static void serveResultsRequest() {
  if (!queue_owner_thread || !results_requested()) return;
  pthread_mutex_unlock(&eventClientsLock);
  results_serve();
}

// With -gui, once the front end the run waited for is there: waits, at most
// RECORDS_REQUEST_WAIT_MS, until every event client filed now has asked for records, so that
// a front end that asks misses none from the start. Each client is waited for once. Called
// with eventClientsLock held, on the main thread.
static void awaitRecordRequests() {
  if (!recordsOffered) return;
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);  // the clock of a condition's timed wait
  deadline.tv_sec += RECORDS_REQUEST_WAIT_MS / 1000;
  deadline.tv_nsec += (RECORDS_REQUEST_WAIT_MS % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    bool waiting = false;
    for (int i = 0; i < MAX_CLIENTS; i++) {
      waiting = waiting || (eventClients[i] != -1 && eventRecords[i].kinds == 0 && !eventRecords[i].awaited);
    }
    if (!waiting) break;
    serveResultsRequest();
    if (pthread_cond_timedwait(&eventClientsCond, &eventClientsLock, &deadline) == ETIMEDOUT) break;
  }
  for (int i = 0; i < MAX_CLIENTS; i++) {
    if (eventClients[i] != -1) eventRecords[i].awaited = true;
  }
}

void waitForGuiConnection() {
  dbg_clear(DBG_SIM, "SIM: Waiting for connection from GUI...\n");
  zir_flush_stdout();
  pthread_mutex_lock(&eventClientsLock);
  for (;;) {
    int count = 0;
    for (int fd : eventClients) {
      if (fd == -1) continue;
      dbg_clear(DBG_SIM, "SIM: Got client connection fd %d\n", fd);
      count++;
    }
    if (count > 0) break;
    serveResultsRequest();
    pthread_cond_wait(&eventClientsCond, &eventClientsLock);
  }
  awaitRecordRequests();
  pthread_mutex_unlock(&eventClientsLock);
}

void wakeFrontEndWaits() {
  pthread_mutex_lock(&eventClientsLock);
  pthread_cond_broadcast(&eventClientsCond);
  pthread_mutex_unlock(&eventClientsLock);
}

bool plexaEventsWanted() {
  return socketsInitialized.load(std::memory_order_relaxed) != 0 &&
         (GUI_enabled || eventClientCount.load(std::memory_order_relaxed) > 0);
}

// Sends the whole message and reads the acknowledgement; closes nothing.
static int exchangeEvent(const void* data, int datalen, int clifd) {
  const char* p = static_cast<const char*>(data);
  int sent = 0;
  while (sent < datalen) {
    ssize_t n = send(clifd, p + sent, static_cast<size_t>(datalen - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<int>(n);
  }
  zir_flush_stdout();  // the front end may take its time; the console must not wait with it
  char ack;
  ssize_t n;
  do {
    n = read(clifd, &ack, 1);
  } while (n < 0 && errno == EINTR);
  // End of stream counts as an acknowledgement: the next send to it will fail.
  return n < 0 ? -1 : 0;
}

int writePlexaEvent(const void* data, int datalen, int clifd) {
  if (exchangeEvent(data, datalen, clifd) < 0) {
    close(clifd);
    return -1;
  }
  return 0;
}

// Frees slot i, whose connection `fd` failed. Freed before it is closed, so a new connection
// given the same number is never in the table twice. Only a sender frees an event slot, under
// the send turn.
static void dropEventClient(int i, int fd) {
  pthread_mutex_lock(&eventClientsLock);
  eventClients[i] = -1;
  eventRecords[i] = {};
  countEventClients();
  pthread_mutex_unlock(&eventClientsLock);
  close(fd);
}

// The event clients as one send sees them: their descriptors (-1 for none) and what they asked.
struct eventClientsCopy_t {
  int fds[MAX_CLIENTS];
  eventRecords_t records[MAX_CLIENTS];
};

static int copyEventClients(eventClientsCopy_t& copy) {  // caller holds eventClientsLock
  int count = 0;
  for (int i = 0; i < MAX_CLIENTS; i++) {
    copy.fds[i] = eventClients[i];
    copy.records[i] = eventRecords[i];
    count += eventClients[i] != -1;
  }
  return count;
}

// Holding the send turn: the RecordsBeginEvent of a client whose request was taken goes out
// before anything else is sent to it. False when the connection failed (it is dropped).
static bool beginRecords(int i, eventClientsCopy_t& copy) {
  eventRecords_t& rec = copy.records[i];
  if (rec.kinds == 0 || rec.begun) return true;
  RecordsBeginEvent begin;
  std::memset(&begin, 0, sizeof begin);
  begin.kinds = rec.kinds;
  begin.figureInterval = rec.figureInterval;
  uint8_t message[GUI_MSG_HEADER_LENGTH + sizeof begin];
  encodeGuiMsg(GuiMsg{AM_RECORDSBEGINEVENT, 0xffff, zir_now(), sizeof begin}, message);
  std::memcpy(message + GUI_MSG_HEADER_LENGTH, &begin, sizeof begin);
  if (exchangeEvent(message, sizeof message, copy.fds[i]) < 0) {
    dropEventClient(i, copy.fds[i]);
    copy.fds[i] = -1;
    return false;
  }
  rec.begun = true;
  pthread_mutex_lock(&eventClientsLock);
  if (eventClients[i] == copy.fds[i]) eventRecords[i].begun = true;
  pthread_mutex_unlock(&eventClientsLock);
  return true;
}

void sendPlexaEvent(uint16_t moteID, uint16_t type, int64_t ftime, const void* data) {
  if (!socketsInitialized.load(std::memory_order_relaxed)) return;
  // One sender at a time: messages of two threads never interleave on a connection, and
  // since only senders free event slots, the copy below cannot go stale while it is used,
  // so a failed connection is closed once and its number is never sent to after reuse.
  if (GUI_enabled && eventClientCount.load(std::memory_order_relaxed) == 0) zir_flush_stdout();
  beginSendTurn();
  eventClientsCopy_t clients;
  pthread_mutex_lock(&eventClientsLock);
  bool waited = false;
  while (copyEventClients(clients) == 0) {
    if (!GUI_enabled) {
      pthread_mutex_unlock(&eventClientsLock);
      endSendTurn();
      return;
    }
    serveResultsRequest();
    pthread_cond_wait(&eventClientsCond, &eventClientsLock);
    waited = true;
  }
  if (waited && queue_owner_thread) {
    awaitRecordRequests();
    copyEventClients(clients);
  }
  pthread_mutex_unlock(&eventClientsLock);

  int size = eventPayloadSize(type);
  if (size >= 0) {
    uint8_t message[GUI_MSG_HEADER_LENGTH + sizeof(DebugMsgEvent)];
    encodeGuiMsg(GuiMsg{type, moteID, ftime, static_cast<uint16_t>(size)}, message);
    std::memcpy(message + GUI_MSG_HEADER_LENGTH, data, static_cast<size_t>(size));
    for (int i = 0; i < MAX_CLIENTS; i++) {
      if (clients.fds[i] == -1 || !beginRecords(i, clients)) continue;
      if (exchangeEvent(message, GUI_MSG_HEADER_LENGTH + size, clients.fds[i]) < 0) dropEventClient(i, clients.fds[i]);
    }
  }
  endSendTurn();
}

// Holding the send turn: the whole messages of `messages` (`length` bytes, back to back), each
// acknowledged, to client i. False when its connection failed (it is dropped).
static bool sendRecords(int i, eventClientsCopy_t& clients, const uint8_t* messages, size_t length) {
  if (!beginRecords(i, clients)) return false;
  for (size_t at = 0; at < length;) {
    const size_t size = GUI_MSG_HEADER_LENGTH + decodeGuiMsg(messages + at).payLoadLen;
    if (exchangeEvent(messages + at, static_cast<int>(size), clients.fds[i]) < 0) {
      dropEventClient(i, clients.fds[i]);
      return false;
    }
    at += size;
  }
  return true;
}

void sendPlexaRecord(uint16_t kind, uint16_t moteID, uint16_t type, int64_t time, const void* payload, int size) {
  uint8_t message[GUI_MSG_HEADER_LENGTH + sizeof(AttributeEvent)];
  if (size > static_cast<int>(sizeof message) - GUI_MSG_HEADER_LENGTH) return;  // only figures are longer
  encodeGuiMsg(GuiMsg{type, moteID, time, static_cast<uint16_t>(size)}, message);
  std::memcpy(message + GUI_MSG_HEADER_LENGTH, payload, static_cast<size_t>(size));
  beginSendTurn();
  eventClientsCopy_t clients;
  pthread_mutex_lock(&eventClientsLock);
  copyEventClients(clients);
  pthread_mutex_unlock(&eventClientsLock);
  for (int i = 0; i < MAX_CLIENTS; i++) {
    if (clients.fds[i] == -1 || (clients.records[i].kinds & kind) == 0) continue;
    (void)sendRecords(i, clients, message, GUI_MSG_HEADER_LENGTH + static_cast<size_t>(size));
  }
  endSendTurn();
}

static std::vector<uint8_t> figureMessages;  // main thread only; kept for the next time

void sendDueFigureRecords() {
  const int64_t now = zir_now();
  beginSendTurn();
  eventClientsCopy_t clients;
  pthread_mutex_lock(&eventClientsLock);
  copyEventClients(clients);
  pthread_mutex_unlock(&eventClientsLock);
  bool built = false;
  for (int i = 0; i < MAX_CLIENTS; i++) {
    const eventRecords_t& rec = clients.records[i];
    if (clients.fds[i] == -1 || (rec.kinds & RECORD_FIGURES) == 0 || rec.figuresDue > now) continue;
    if (!built) records_figure_messages(figureMessages);
    built = true;
    if (!sendRecords(i, clients, figureMessages.data(), figureMessages.size())) continue;
    // Due next at the next multiple of its interval, so that the times do not drift with the
    // events that happen to come first after each.
    const int64_t step = int64_t{rec.figureInterval} * (TICKS_PER_SECOND / 1000);
    pthread_mutex_lock(&eventClientsLock);
    if (eventClients[i] == clients.fds[i]) eventRecords[i].figuresDue = now - now % step + step;
    countEventClients();
    pthread_mutex_unlock(&eventClientsLock);
  }
  endSendTurn();
}

// Reads exactly len bytes, printing the progress messages of a payload; false when the
// connection ended or failed first.
static bool readPayload(int clifd, char* buf, int len) {
  int got = 0;
  while (got < len) {
    dbg(DBG_SIM, "SIM: Reading in GuiMsg payload of size %d with length %d\n", len, got);
    ssize_t n = read(clifd, buf + got, static_cast<size_t>(len - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<int>(n);
    dbg(DBG_SIM, "SIM: Read from command port, total: %d, need %d\n", got, len - got);
  }
  return true;
}

// How many payload bytes the record of a command's type reads; a queued command keeps only
// these, so it costs the same whatever length its header announced.
static size_t payloadKept(const GuiMsg* msg) {
  size_t record;
  switch (msg->msgType) {
    case AM_RADIOMSGSENDCOMMAND: record = sizeof(RadioMsgSendCommand); break;
    case AM_UARTMSGSENDCOMMAND: record = sizeof(UARTMsgSendCommand); break;
    case AM_SETLINKPROBCOMMAND: record = sizeof(SetLinkProbCommand); break;
    case AM_SETADCPORTVALUECOMMAND: record = sizeof(SetADCPortValueCommand); break;
    case AM_RECORDSCOMMAND: record = recordsOffered ? sizeof(RecordsCommand) : 0; break;
    default: record = 0; break;  // turning on and off, unknown types: no field
  }
  return std::min<size_t>(msg->payLoadLen, record);
}

// The whole payload that a header announces, read before the kept part is copied out.
// Only the command thread reads commands.
static char receivedPayload[UINT16_MAX];

int readPlexaCommand(int clifd) {
  dbg_clear(DBG_SIM, "SIM: Reading command from client fd %d\n", clifd);
  uint8_t header[GUI_MSG_HEADER_LENGTH];
  int got = 0;
  while (got < GUI_MSG_HEADER_LENGTH) {
    dbg_clear(DBG_SIM, "SIM: Reading in GuiMsg header of size %d with length %d\n",
              GUI_MSG_HEADER_LENGTH, got);
    ssize_t n = read(clifd, header + got, static_cast<size_t>(GUI_MSG_HEADER_LENGTH - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      dbg_clear(DBG_SIM, "SIM: Closing client socket %d.\n", clifd);
      return -1;
    }
    got += static_cast<int>(n);
  }

  GuiMsg* msg = static_cast<GuiMsg*>(event_record_alloc(sizeof(GuiMsg)));
  *msg = decodeGuiMsg(header);
  dbg_clear(DBG_SIM, "SIM: Command type %d mote %d time 0x%lx payloadlen %d\n", msg->msgType,
            msg->moteID, static_cast<unsigned long>(msg->time), msg->payLoadLen);
  int64_t now = zir_now();
  if (msg->time < now) msg->time = now;

  char* payLoad = nullptr;
  if (msg->payLoadLen != 0) {
    // Read whole, as the framing needs, in the same reads as if all of it were kept.
    size_t kept = payloadKept(msg);
    if (kept > 0) payLoad = static_cast<char*>(std::malloc(kept));
    if ((kept > 0 && payLoad == nullptr) || !readPayload(clifd, receivedPayload, msg->payLoadLen)) {
      dbg(DBG_SIM, "SIM: Closing client socket %d.\n", clifd);
      std::free(payLoad);
      event_record_free(msg);
      return -1;
    }
    if (kept > 0) std::memcpy(payLoad, receivedPayload, kept);
  }

  processCommand(msg, payLoad);

  const char ack = 1;
  ssize_t n;
  do {
    n = send(clifd, &ack, 1, MSG_NOSIGNAL);
  } while (n == 0 || (n < 0 && errno == EINTR));
  if (n < 0) {
    dbg(DBG_SIM, "SIM: Closing client socket %d.\n", clifd);
    return -1;
  }
  return 0;
}

// A command whose record is longer than what arrived is dropped: nothing is read beyond
// the payload.
static bool payloadHolds(const GuiMsg* msg, size_t record) {
  if (msg->payLoadLen >= record) return true;
  dbg_clear(DBG_ERROR, "ERROR: Dropping command type %d for mote %d: payload of %d bytes, %d needed.\n",
            msg->msgType, msg->moteID, msg->payLoadLen, static_cast<int>(record));
  return false;
}

// Node numbers come from the network; one at or above ZIRNODES would index past every
// per-node table.
static bool moteInRange(const GuiMsg* msg) {
  if (msg->moteID < ZIRNODES) return true;
  dbg_clear(DBG_ERROR, "ERROR: Dropping command type %d for mote %d: motes are numbered below %d.\n",
            msg->msgType, msg->moteID, ZIRNODES);
  return false;
}

// A link names two nodes, and the message names both, whichever is out of range.
static bool linkInRange(const GuiMsg* msg, int receiver) {
  if (msg->moteID < ZIRNODES && receiver < ZIRNODES) return true;
  dbg_clear(DBG_ERROR, "ERROR: Dropping command type %d for link %d->%d: motes are numbered below %d.\n",
            msg->msgType, msg->moteID, receiver, ZIRNODES);
  return false;
}

// A request for typed records: the event connection it names gets them from its next event on.
// Refused, with the usual error message, when it names no open event connection, comes a
// second time for one, or asks for nothing.
static void takeRecordsRequest(const char* payLoad) {
  const uint16_t port = getLittle16(payLoad + offsetof(RecordsCommand, eventPort));
  uint16_t kinds = getLittle16(payLoad + offsetof(RecordsCommand, kinds)) & RECORD_ALL;
  const uint32_t interval = getLittle32(payLoad + offsetof(RecordsCommand, figureInterval));
  const char* refusal = nullptr;
  if (kinds == 0) {
    refusal = "it asks for no kind of record";
  } else if ((kinds & RECORD_FIGURES) != 0 && interval == 0) {
    refusal = "figures every 0 ms";
  } else {
    // A run that keeps no figures has none to send; the beginning record says so.
    if (!results_recording()) kinds &= static_cast<uint16_t>(~RECORD_FIGURES);
    pthread_mutex_lock(&eventClientsLock);
    int slot = -1;
    for (int i = 0; i < MAX_CLIENTS; i++) {
      if (eventClients[i] != -1 && eventRecords[i].port == port) slot = i;
    }
    if (slot < 0) {
      refusal = "no event connection has that port";
    } else if (eventRecords[slot].kinds != 0) {
      refusal = "records go there already";
    } else {
      eventRecords_t& rec = eventRecords[slot];
      rec.kinds = kinds;
      rec.begun = false;
      rec.figureInterval = interval;
      rec.figuresDue = 0;  // the first ones go out with the beginning
      countEventClients();
      pthread_cond_broadcast(&eventClientsCond);  // a -gui run may be waiting for this
    }
    pthread_mutex_unlock(&eventClientsLock);
  }
  if (refusal != nullptr) {
    dbg_clear(DBG_ERROR, "ERROR: Dropping command type %d for event port %d: %s.\n", AM_RECORDSCOMMAND, port, refusal);
  } else {
    dbg_clear(DBG_SIM, "SIM: Typed records 0x%x for the event connection of port %d.\n", kinds, port);
  }
}

void processCommand(GuiMsg* msg, char* payLoad) {
  // A program without records queues it as any command of a type it does not know.
  if (msg->msgType == AM_RECORDSCOMMAND && recordsOffered) {
    if (payloadHolds(msg, sizeof(RecordsCommand))) takeRecordsRequest(payLoad);
    std::free(payLoad);
    event_record_free(msg);
    return;
  }
  switch (msg->msgType) {
    case AM_SETLINKPROBCOMMAND:
      if (payloadHolds(msg, sizeof(SetLinkProbCommand))) {
        uint16_t receiver = getLittle16(payLoad + offsetof(SetLinkProbCommand, moteReceiver));
        uint32_t scaled = getLittle32(payLoad + offsetof(SetLinkProbCommand, scaledProb));
        if (linkInRange(msg, receiver)) {
          set_link_prob_value(msg->moteID, receiver, scaled / 10000.0);
        }
      }
      break;
    case AM_SETADCPORTVALUECOMMAND:
      if (payloadHolds(msg, sizeof(SetADCPortValueCommand))) {
        // set_adc_value checks the node itself, with its own message.
        set_adc_value(msg->moteID,
                      static_cast<uint8_t>(payLoad[offsetof(SetADCPortValueCommand, port)]),
                      getLittle16(payLoad + offsetof(SetADCPortValueCommand, value)));
      }
      break;
    default: {
      if (!moteInRange(msg)) break;
      event_t* event = event_alloc();
      event_command_in_create(event, msg, payLoad);
      dbg(DBG_SIM, "SIM: Enqueuing command event 0x%lx\n", reinterpret_cast<unsigned long>(event));
      queue_insert_event(&zir_state.queue, event);
      return;  // the event owns the header and the payload now
    }
  }
  std::free(payLoad);
  event_record_free(msg);
}

void event_command_in_create(event_t* event, GuiMsg* msg, char* payLoad) {
  auto* data = static_cast<incoming_command_data_t*>(event_record_alloc(sizeof(incoming_command_data_t)));
  data->msg = msg;
  data->payLoad = payLoad;
  event->time = msg->time;
  event->mote = msg->moteID;
  // Every simulated node, node 0 included: a turn-on command must reach a node that is off.
  event->force = msg->moteID < ZIRNODES;
  event->data = data;
  event->handle = event_command_in_handle;
  event->cleanup = event_command_cleanup;
}

static void deliverPacket(int mote, const GuiMsg* msg, const char* payLoad,
                          ZIR_MsgPtr (*receive)(ZIR_MsgPtr)) {
  ZIR_MsgPtr& buffer = external_comm_buffers_[mote];
  if (buffer == nullptr) buffer = &external_comm_msgs_[mote];
  // Bytes past the copied ones keep what the record held before.
  if (payLoad != nullptr) std::memcpy(buffer, payLoad, std::min<size_t>(msg->payLoadLen, sizeof(ZIR_Msg)));
  buffer->group = ZIR_AM_GROUP;
  buffer = receive(buffer);
}

void event_command_in_handle(event_t* event, ZIR_state_t*) {
  auto* data = static_cast<incoming_command_data_t*>(event->data);
  const GuiMsg* msg = data->msg;
  int mote = event->mote;
  dbg_clear(DBG_SIM, "SIM: Handling incoming command type %d for mote %d\n", msg->msgType, mote);
  switch (msg->msgType) {
    case AM_TURNONMOTECOMMAND:
      dbg_clear(DBG_SIM, "SIM: Turning on mote %d\n", mote);
      quil_start_mote(static_cast<uint16_t>(mote));
      break;
    case AM_TURNOFFMOTECOMMAND:
      dbg_clear(DBG_SIM, "SIM: Turning off mote %d\n", mote);
      quil_stop_mote(static_cast<uint16_t>(mote));
      break;
    case AM_RADIOMSGSENDCOMMAND:
      dbg_clear(DBG_SIM, "SIM: Enqueueing radio message for mote %d (payloadlen %d)\n", mote,
                msg->payLoadLen);
      if (QUIL_has_radio_hook() && !zir_state.moteOn[mote]) {
        dbg_clear(DBG_SIM, "SIM: Mote %d is off: radio message dropped\n", mote);
        break;
      }
      deliverPacket(mote, msg, data->payLoad, QUIL_received_radio);
      break;
    case AM_UARTMSGSENDCOMMAND:
      dbg_clear(DBG_SIM, "SIM: Enqueueing UART message for mote %d (payloadlen %d)\n", mote,
                msg->payLoadLen);
      if (QUIL_has_uart_hook() && !zir_state.moteOn[mote]) {
        dbg_clear(DBG_SIM, "SIM: Mote %d is off: UART message dropped\n", mote);
        break;
      }
      deliverPacket(mote, msg, data->payLoad, QUIL_received_uart);
      break;
    default:
      dbg_clear(DBG_SIM, "SIM: Unrecognizable command type received from Vistrel %i\n", msg->msgType);
      break;
  }
  event_cleanup(event);
}

void event_command_cleanup(event_t* event) {
  auto* data = static_cast<incoming_command_data_t*>(event->data);
  event_record_free(data->msg);
  std::free(data->payLoad);
  event_total_cleanup(event);
}
