// The I/O register record shared by every node and the port access that traces itself
// in DBG_HARD. Ports and bits are signed bytes; the messages print them sign-widened.
#include "platform/pc/hardware.h"

#include "platform/pc/quil_state.h"
#include "types/dbg.h"

ZIRH_pc_hardware_t ZIRH_pc_hardware;

static int8_t* select_register(int8_t port) {
  switch (port) {
    case 0: return &ZIRH_pc_hardware.status_register;
    case 52: return &ZIRH_pc_hardware.register_A;
    case 55: return &ZIRH_pc_hardware.register_B;
    case 64: return &ZIRH_pc_hardware.register_C;
    case 67: return &ZIRH_pc_hardware.register_D;
    case 112: return &ZIRH_pc_hardware.register_E;
    default: return &ZIRH_pc_hardware.register_default;
  }
}

// The %u conversions show a port of 128 or more as its sign-widened value, 4294967168 for 128.
static unsigned sign_widened(int8_t value) { return static_cast<unsigned>(int{value}); }

int16_t set_io_bit(int8_t port, int8_t bit) {
  int8_t* reg = select_register(port);
  dbg(DBG_HARD, "Set bit %i of port %u\n", int{bit}, sign_widened(port));
  *reg = static_cast<int8_t>(*reg | (1 << bit));
  return *reg;
}

// Only reports the request: nothing reads the registers back, so they are left as they are.
int16_t clear_io_bit(int8_t port, int8_t bit) {
  dbg(DBG_HARD, "Clear bit %i of port %u\n", int{bit}, sign_widened(port));
  return 255;
}

int8_t inp_emulate(int8_t port) {
  if (port == 0) return ZIRH_pc_hardware.status_register;
  dbg(DBG_HARD, "inp(%u)\n", sign_widened(port));
  return -1;
}

int8_t outp_emulate(int8_t val, int8_t port) {
  dbg(DBG_HARD, "outp(0x%x, %u)\n", sign_widened(val), sign_widened(port));
  return -1;
}

void init_hardware() {
  for (int i = 0; i < zir_state.num_nodes; i++) {
    zir_set_current_node(static_cast<zir_node_int_t>(i));
    ZIRH_pc_hardware.status_register = static_cast<int8_t>(0xFF);
  }
}
