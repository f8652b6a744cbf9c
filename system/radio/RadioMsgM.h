// The radio's message layer, what an application uses: SendMsg to send a packet to an
// address (ZIR_BCAST_ADDR: every node in range), ReceiveMsg for packets addressed to the node
// or broadcast, from the radio or injected by a front end. Each packet sent whole is also
// an AM_RADIOMSGSENTEVENT for the front ends. Per-node state: none.
#pragma once

#include <cstdint>

#include "interfaces/ReceiveMsg.h"
#include "interfaces/SendMsg.h"
#include "types/zir_types.h"

// SendMsg. FAIL when length is above DATA_LENGTH or the node's last packet is still on its
// way; the message is the caller's again at sendDone.
result_t RadioMsgM$SendMsg$send(uint16_t address, uint8_t length, ZIR_MsgPtr msg);
// Signalled to the application, defined by its wiring.
result_t RadioMsgM$SendMsg$sendDone(ZIR_MsgPtr msg, result_t success);
ZIR_MsgPtr RadioMsgM$ReceiveMsg$receive(ZIR_MsgPtr msg);

// What the layers below signal. receive is also where an injected radio packet enters.
void RadioMsgM$Send$sendDone(ZIR_MsgPtr msg, result_t success);
ZIR_MsgPtr RadioMsgM$RadioReceive$receive(ZIR_MsgPtr msg);
