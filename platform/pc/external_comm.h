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
