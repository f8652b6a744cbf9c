// The EEPROM backing store: one file with a region per node, named or anonymous,
// established once at start-up and kept open for the whole run.
#pragma once

int createEEPROM(const char* file, int motes, int eempromBytes);  // descriptor or -1
int anonymousEEPROM(int fnumMotes, int eepromSize);                // 0 or -1
int namedEEPROM(const char* name, int fnumMotes, int eepromSize);  // 0 or -1
