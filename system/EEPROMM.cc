// The EEPROM service over the backing store: the current node's region, nobody else's.
#include "system/EEPROMM.h"

#include "platform/pc/eeprom.h"
#include "platform/pc/quil_state.h"
#include "types/dbg.h"

// Passes each request to the backing store under the current node's number, so callers cannot name
// another node. A result of 0 becomes SUCCESS; anything else is reported on DBG_ERROR with length
// and offset and becomes FAIL.
result_t EEPROMM$EEPROM$read(uint32_t offset, uint8_t* buffer, uint16_t length) {
  if (eeprom_read(zir_current_node(), offset, buffer, length) == 0) return SUCCESS;
  dbg(DBG_ERROR, "ERROR: EEPROM read of %u bytes at %u failed.\n", unsigned{length}, unsigned{offset});
  return FAIL;
}

result_t EEPROMM$EEPROM$write(uint32_t offset, const uint8_t* buffer, uint16_t length) {
  if (eeprom_write(zir_current_node(), offset, buffer, length) == 0) return SUCCESS;
  dbg(DBG_ERROR, "ERROR: EEPROM write of %u bytes at %u failed.\n", unsigned{length}, unsigned{offset});
  return FAIL;
}
