// The EEPROM backing store: one file with a region per node, named or anonymous,
// established once at start-up and kept open for the whole run.
#pragma once

int createEEPROM(const char* file, int motes, int eempromBytes);  // descriptor or -1
int anonymousEEPROM(int fnumMotes, int eepromSize);                // 0 or -1
int namedEEPROM(const char* name, int fnumMotes, int eepromSize);  // 0 or -1

// Tests only: closes the store's file and forgets it, so that one process can establish
// another. Start-up never calls it.
void eeprom_forget_store();
