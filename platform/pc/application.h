// The seam between the simulator and the one application a binary is linked with. The
// application's wiring defines the first group; the driver and the front-end link call them,
// always as the current node. Its node record is platform/pc/node_record.h. Main thread only.
#pragma once

#include <cstddef>

#include "interfaces/StdControl.h"
#include "types/zir_types.h"

// Defined by the application: the StdControl of each of its components, in the order the
// fan-out calls them, ending with a null pointer.
extern const std_control_t* const Quil$components[];
// The fan-out over them (platform/pc/application.cc): each component's operation is called,
// whatever the results before it, and the results are combined with rcombine.
result_t Quil$StdControl$init();
result_t Quil$StdControl$start();
result_t Quil$StdControl$stop();
// The parameters of the application's components (platform/pc/params.h) and the MACs its
// radio is built with (RadioC$Mac$choose), declared once at start-up before its figures; the
// run then reads them from the environment. An application without parameters leaves it out.
[[gnu::weak]] void Quil$Parameters$declare();
// The figures of every component of the application, declared once at start-up before any
// node boots: each component's own declarations, in the order the wiring gives.
void Quil$Figures$declare();
// Zeroes node __kolt_mote's component variables, those of every service the application
// composes into its node record and the radio stack's; the clock's clockEvents is not one of
// them. An application defines it as its record's reset (platform/pc/node_record.h).
void __kolt_quil_initialise(int __kolt_mote);
// A packet handed to the node on its serial port or by radio, its crc already 1. The
// handler returns the buffer the caller keeps for the node's next packet. An application
// that takes no packets of a kind leaves that hook out: its packets then go to the
// default, whether the node is on or off. A hook it has is never called while the node is
// off, for the node's radio and serial port are off with it.
[[gnu::weak]] ZIR_MsgPtr Quil$UARTReceiveMsg$receive(ZIR_MsgPtr msg);
[[gnu::weak]] ZIR_MsgPtr Quil$RadioReceiveMsg$receive(ZIR_MsgPtr msg);
// An application whose front-end protocol is fixed (the counter application) defines this as
// true: its front ends get no typed records, and a request for them is a command of a type it
// does not know. Every other application offers them.
[[gnu::weak]] extern const bool Quil$Records$none;
inline bool QUIL_offers_records() { return &Quil$Records$none == nullptr || !Quil$Records$none; }
inline bool QUIL_has_uart_hook() { return Quil$UARTReceiveMsg$receive != nullptr; }
inline bool QUIL_has_radio_hook() { return Quil$RadioReceiveMsg$receive != nullptr; }

// Defined by the simulator: what an application that wires no receiver forwards to (the
// packet itself comes back), and the entry points of incoming packets.
ZIR_MsgPtr Quil$UARTReceiveMsg$default$receive(ZIR_MsgPtr msg);
ZIR_MsgPtr Quil$RadioReceiveMsg$default$receive(ZIR_MsgPtr msg);
ZIR_MsgPtr QUIL_received_uart(ZIR_MsgPtr packet);
ZIR_MsgPtr QUIL_received_radio(ZIR_MsgPtr packet);
void* nmemset(void* to, int val, size_t n);
