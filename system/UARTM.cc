// The serial port: one packet on the line per node. Completion is an event of the node,
// forced so that it is always released; one whose node has stopped or restarted since the
// send no longer matches the node's UARTM$sending and is dropped without a signal.
#include "system/UARTM.h"

#include <cstring>

#include "platform/pc/energy.h"
#include "platform/pc/event_queue.h"
#include "platform/pc/external_comm.h"
#include "platform/pc/quil_state.h"
#include "platform/pc/results.h"
#include "types/dbg.h"

namespace {
results_count_t UARTM$packetsSent;

struct UARTM$sent_data_t {
  ZIR_MsgPtr msg;  // lent by the sender until sendDone
};
}  // namespace

void UARTM$Figures$declare() { UARTM$packetsSent = results_declare_count("UART", "packets_sent"); }

result_t UARTM$SendMsg$send(uint16_t address, uint8_t length, ZIR_MsgPtr msg) {
  const int n = zir_current_node();
  if (msg == nullptr || length > DATA_LENGTH) return FAIL;
  if (UARTM$sending[n] != nullptr) {
    dbg(DBG_UART, "UART: Busy, packet to %u refused.\n", unsigned{address});
    return FAIL;
  }
  msg->addr = address;
  msg->length = length;
  msg->group = ZIR_AM_GROUP;

  event_t* event = event_node_alloc(zir_now() + (UARTM$FRAME_BYTES + length) * UARTM$TICKS_PER_BYTE,
                                    UARTM$sent_handle, sizeof(UARTM$sent_data_t));
  static_cast<UARTM$sent_data_t*>(event->data)->msg = msg;
  UARTM$sending[n] = event;
  if (energy_measuring) energy_switch(n, ENERGY_UART, true);
  dbg(DBG_UART, "UART: Sending packet of %i bytes to %u.\n", int{length}, unsigned{address});
  queue_insert_event(&zir_state.queue, event);
  return SUCCESS;
}

void UARTM$sent_handle(event_t* event, ZIR_state_t*) {
  const int n = zir_current_node();
  const ZIR_MsgPtr msg = static_cast<UARTM$sent_data_t*>(event->data)->msg;
  const bool current = UARTM$sending[n] == event;
  if (current) {
    UARTM$sending[n] = nullptr;  // free again before sendDone, which may send
    if (energy_measuring) energy_switch(n, ENERGY_UART, false);
  }
  if (!current || !zir_state.moteOn[n]) {
    event_cleanup(event);
    return;
  }
  UARTMsgSentEvent sent;
  std::memcpy(&sent.message, msg, sizeof sent.message);
  event_cleanup(event);
  dbg(DBG_UART, "UART: Packet to %u sent.\n", unsigned{sent.message.addr});
  results_count(UARTM$packetsSent);
  sendPlexaEvent(static_cast<uint16_t>(n), AM_UARTMSGSENTEVENT, zir_now(), &sent);
  (void)UARTM$SendMsg$sendDone(msg, SUCCESS);
}
