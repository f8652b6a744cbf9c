// The front-end link: the two listening ports and their threads, outgoing events and
// incoming commands; the wire records they carry are in client/plexa/wire.h.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client/plexa/wire.h"
#include "platform/pc/events.h"
#include "platform/pc/quil_state.h"
#include "types/zir_types.h"

#ifdef bswap_64
#undef bswap_64  // <byteswap.h> defines it as a macro; ours is a function of the protocol
#endif

// printOtherTime and the wire records come from the protocol's own header.
int printTime(char* buf, int len);

inline constexpr int MAX_CLIENTS = 4;

// Not what the run calls: the header's time is written and read by encodeGuiMsg and
// decodeGuiMsg of the protocol header, byte by byte on every host, which on a
// little-endian host is exactly this reversal.
int64_t bswap_64(int64_t n);

extern int GUI_enabled;  // set by -gui before any thread starts
extern std::atomic<int> socketsInitialized;
extern int commandServerSocket;
extern int eventServerSocket;
extern int commandClients[MAX_CLIENTS];  // -1 marks a free slot
extern int eventClients[MAX_CLIENTS];
// Lock order (platform/pc/locks.h): commandClientsLock first and never under another lock;
// what is printed under eventClientsLock carries DBG_SIM.
extern pthread_mutex_t commandClientsLock;
extern pthread_mutex_t eventClientsLock;
// Broadcast when a command client is filed, but nothing waits on it: the command thread
// waits in select and is woken through its pipe (fileWaitingCommandClients).
extern pthread_cond_t commandClientsCond;
extern pthread_cond_t eventClientsCond;
extern pthread_t clientAcceptThread;
extern pthread_t commandReadThread;
extern std::atomic<int> eventClientCount;  // filed event clients; written under eventClientsLock

// What each event client asked of the typed records (platform/pc/records.h), beside its slot
// of eventClients and under eventClientsLock.
struct eventRecords_t {
  uint16_t port;            // the connection's port at the front end's end, as a request names it
  uint16_t kinds;           // RECORD_ bits granted; 0 until a request is taken
  bool begun;               // its RecordsBeginEvent has gone out
  bool awaited;             // a -gui wait has given it its time to ask
  uint32_t figureInterval;  // simulated milliseconds between its figure records, as asked
  int64_t figuresDue;       // when its next figure records are due
};
extern eventRecords_t eventRecords[MAX_CLIENTS];
// The simulated time at which the run loop of a program that offers records stops to send
// figure records (or, past the time limit, to end): the earlier of the two.
extern std::atomic<uint64_t> recordsStop;
// The run's time limit in ticks (UINT64_MAX for none), given by the run loop before it starts.
void setRecordsLimit(uint64_t limit);
// Main thread, once simulated time has reached recordsStop: sends the figure records that are
// due (platform/pc/records.h builds them) and moves recordsStop on.
void sendDueFigureRecords();
// With -gui, how long the run waits for the front end it waited for to ask for records.
inline constexpr int RECORDS_REQUEST_WAIT_MS = 1000;

void initializeSockets();
int createServerSocket(int16_t port);
int acceptConnection(int servfd);
void addClient(int* clientSockets, int clifd);
void* clientAcceptThreadFunc(void* arg);
void* commandReadThreadFunc(void* arg);
void waitForGuiConnection();
// Wakes a main thread that waits for a front end (in waitForGuiConnection or sendPlexaEvent),
// so that it sees a request for the results file.
void wakeFrontEndWaits();

// Whether a forwarded message would reach anyone (or wait for someone): lets dbg skip
// formatting the forwarded copy when nobody is listening.
bool plexaEventsWanted();
void sendPlexaEvent(uint16_t moteID, uint16_t type, int64_t ftime, const void* data);
// One typed record of RECORD_ `kind`, `size` payload bytes as they lie, to the event clients
// that asked for that kind (each first getting its RecordsBeginEvent). Main thread only.
void sendPlexaRecord(uint16_t kind, uint16_t moteID, uint16_t type, int64_t time, const void* payload, int size);
// Not what a run calls: sendPlexaEvent sends through exchangeEvent and closes a failed
// connection only after freeing its slot, so that a new connection given the same number is
// never in the table twice; this closes first.
int writePlexaEvent(const void* data, int datalen, int clifd);

struct incoming_command_data_t {
  GuiMsg* msg;
  char* payLoad;  // null when the command had none
};

extern std::array<ZIR_Msg, ZIRNODES> external_comm_msgs_;
extern std::array<ZIR_MsgPtr, ZIRNODES> external_comm_buffers_;  // where the next packet is copied

int readPlexaCommand(int clifd);
void processCommand(GuiMsg* msg, char* payLoad);
void event_command_in_create(event_t* event, GuiMsg* msg, char* payLoad);
void event_command_in_handle(event_t* event, ZIR_state_t* state);
void event_command_cleanup(event_t* event);
