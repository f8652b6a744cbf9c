// The front-end link and the text form of simulated time.
#include "platform/pc/external_comm.h"

#include <cstdio>

#include "platform/pc/quil_state.h"

int printOtherTime(char* buf, int len, int64_t ftime) {
  int64_t fraction = (ftime % TICKS_PER_SECOND) * 25;
  int total_seconds = static_cast<int>(ftime / TICKS_PER_SECOND);
  int total_minutes = total_seconds / 60;
  int hours = total_minutes / 60;
  return std::snprintf(buf, len < 0 ? 0 : static_cast<size_t>(len), "%i:%i:%i.%08i", hours,
                       total_minutes % 60, total_seconds % 60, static_cast<int>(fraction));
}

int printTime(char* buf, int len) { return printOtherTime(buf, len, zir_now()); }

// Until the front-end link is built, nothing is forwarded and no port is opened.
int GUI_enabled;
std::atomic<int> socketsInitialized;
std::array<ZIR_Msg, ZIRNODES> external_comm_msgs_;
std::array<ZIR_MsgPtr, ZIRNODES> external_comm_buffers_;

void initializeSockets() {}
void waitForGuiConnection() {}
bool plexaEventsWanted() { return false; }
void sendPlexaEvent(uint16_t, uint16_t, int64_t, const void*) {}
