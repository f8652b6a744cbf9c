// The simulated I/O registers shared by all nodes, port access with its DBG_HARD trace,
// and the atomic-section primitives, which have nothing to protect against here. Main thread only.
#pragma once

#include <cstdint>

struct ZIRH_pc_hardware_t {
  int8_t status_register;  // port 0
  int8_t register_A;       // port 52, the LED pins
  int8_t register_B;       // port 55
  int8_t register_C;       // port 64
  int8_t register_D;       // port 67
  int8_t register_E;       // port 112
  int8_t register_default; // every other port
};

extern ZIRH_pc_hardware_t ZIRH_pc_hardware;

int16_t set_io_bit(int8_t port, int8_t bit);
int16_t clear_io_bit(int8_t port, int8_t bit);
int8_t inp_emulate(int8_t port);
int8_t outp_emulate(int8_t val, int8_t port);
void init_hardware();  // leaves the last node current

using __kolt_atomic_t = uint8_t;
// No interrupts exist on the simulated platform, so a section has no effect.
inline __kolt_atomic_t __kolt_atomic_start() { return 0; }
inline void __kolt_atomic_end(__kolt_atomic_t) {}
