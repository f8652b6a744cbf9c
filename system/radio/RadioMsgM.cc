// The message layer of each node: addresses, the group, and what the application and the
// front ends see of each packet.
#include "system/radio/RadioMsgM.h"

#include "platform/pc/external_comm.h"
#include "system/radio/RadioC.h"
#include "types/dbg.h"

result_t RadioMsgM$SendMsg$send(uint16_t address, uint8_t length, ZIR_MsgPtr msg) {
  if (length > DATA_LENGTH) return FAIL;
  // The header is filled in before the packet is handed down because the MAC keeps only the
  // pointer and reads the message again when its wait ends. The type is left as the caller set it.
  msg->addr = address;
  msg->length = length;
  msg->group = ZIR_AM_GROUP;
  if (RadioMsgM$Send$send(msg) == FAIL) {
    dbg(DBG_AM, "AM: send to %u refused: the last packet is still on its way.\n", static_cast<unsigned>(address));
    return FAIL;
  }
  dbg(DBG_AM, "AM: sending %d bytes of type %d to %u.\n", length, msg->type, static_cast<unsigned>(address));
  return SUCCESS;
}

void RadioMsgM$Send$sendDone(ZIR_MsgPtr msg, result_t success) {
  dbg(DBG_AM, "AM: send to %u %s.\n", static_cast<unsigned>(msg->addr), success ? "done" : "failed");
  // The event is sent before sendDone is signalled, since that call gives the buffer back to the
  // application, which may refill it at once.
  if (success && plexaEventsWanted()) {
    sendPlexaEvent(ZIR_LOCAL_ADDRESS, AM_RADIOMSGSENTEVENT, zir_now(), msg);
  }
  (void)RadioMsgM$SendMsg$sendDone(msg, success);
}

ZIR_MsgPtr RadioMsgM$RadioReceive$receive(ZIR_MsgPtr msg) {
  // At node 2 a packet for 3 stops here, and its buffer goes straight back down for the next
  // frame. The group is not compared.
  if (msg->addr != ZIR_LOCAL_ADDRESS && msg->addr != ZIR_BCAST_ADDR) {
    dbg(DBG_AM, "AM: packet for %u dropped: not for this node.\n", static_cast<unsigned>(msg->addr));
    return msg;
  }
  dbg(DBG_AM, "AM: delivering %d bytes of type %d for %u, strength %u.\n", msg->length, msg->type,
      static_cast<unsigned>(msg->addr), static_cast<unsigned>(msg->strength));
  return RadioMsgM$ReceiveMsg$receive(msg);
}
