// The front-end link: the wire records, the two listening ports and their threads,
// outgoing events and incoming commands; also the text form of simulated time.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/pc/events.h"
#include "platform/pc/quil_state.h"
#include "types/zir_types.h"

#ifdef bswap_64
#undef bswap_64  // <byteswap.h> defines it as a macro; ours is a function of the protocol
#endif

// Time text "%i:%i:%i.%08i"; bounded like snprintf, returning the full length.
int printOtherTime(char* buf, int len, int64_t ftime);
int printTime(char* buf, int len);

inline constexpr uint16_t AM_DEBUGMSGEVENT = 0;
inline constexpr uint16_t AM_RADIOMSGSENTEVENT = 1;
inline constexpr uint16_t AM_UARTMSGSENTEVENT = 2;
inline constexpr uint16_t AM_ADCDATAREADYEVENT = 3;
inline constexpr uint16_t AM_PLEXAINITEVENT = 4;
inline constexpr uint16_t AM_TURNONMOTECOMMAND = 5;
inline constexpr uint16_t AM_TURNOFFMOTECOMMAND = 6;
inline constexpr uint16_t AM_RADIOMSGSENDCOMMAND = 7;
inline constexpr uint16_t AM_UARTMSGSENDCOMMAND = 8;
inline constexpr uint16_t AM_SETLINKPROBCOMMAND = 9;
inline constexpr uint16_t AM_SETADCPORTVALUECOMMAND = 10;

inline constexpr int GUI_MSG_HEADER_LENGTH = 14;  // big-endian msgType, moteID, time, payLoadLen
inline constexpr int COMMAND_PORT = 10584;
inline constexpr int EVENT_PORT = 10585;
inline constexpr int MAX_CLIENTS = 4;

// The decoded header; converted field by field, never copied to the wire whole.
struct GuiMsg {
  uint16_t msgType;
  uint16_t moteID;
  int64_t time;
  uint16_t payLoadLen;
};

// Payload records: the wire carries their images, little-endian, padding included.
struct DebugMsgEvent {
  char debugMessage[512];  // NUL-terminated, at most 511 characters
};
struct RadioMsgSentEvent {
  ZIR_Msg message;
};
struct UARTMsgSentEvent {
  ZIR_Msg message;
};
struct ADCDataReadyEvent {
  uint8_t port;
  uint16_t data;
};
struct PlexaInitEvent {
  int32_t numMotes;
};
struct TurnOnMoteCommand {};
struct TurnOffMoteCommand {};
struct RadioMsgSendCommand {
  ZIR_Msg message;
};
struct UARTMsgSendCommand {
  ZIR_Msg message;
};
struct SetLinkProbCommand {
  uint16_t moteReceiver;  // the sender is the header's moteID
  uint32_t scaledProb;    // probability x 10000
};
struct SetADCPortValueCommand {
  uint8_t port;
  uint16_t value;
};
static_assert(sizeof(DebugMsgEvent) == 512);
static_assert(sizeof(RadioMsgSentEvent) == 44 && sizeof(UARTMsgSentEvent) == 44);
static_assert(sizeof(ADCDataReadyEvent) == 4 && offsetof(ADCDataReadyEvent, data) == 2);
static_assert(sizeof(PlexaInitEvent) == 4);
static_assert(sizeof(SetLinkProbCommand) == 8 && offsetof(SetLinkProbCommand, scaledProb) == 4);
static_assert(sizeof(SetADCPortValueCommand) == 4 && offsetof(SetADCPortValueCommand, value) == 2);

int64_t bswap_64(int64_t n);  // the header's time, both ways, on a little-endian host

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
