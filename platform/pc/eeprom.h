// The EEPROM backing store: one file with a region per node, named or anonymous,
// established once at start-up and kept open for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>

int createEEPROM(const char* file, int motes, int eempromBytes);  // descriptor or -1
int anonymousEEPROM(int fnumMotes, int eepromSize);                // 0 or -1
int namedEEPROM(const char* name, int fnumMotes, int eepromSize);  // 0 or -1

// `length` bytes at `offset` in node `mote`'s region, read into or written from `buffer`.
// 0, or -1 without a store, for a node or a span outside the regions, or when the file
// does not give or take every byte. Main thread only.
int eeprom_read(int mote, int64_t offset, void* buffer, size_t length);
int eeprom_write(int mote, int64_t offset, const void* buffer, size_t length);

// Tests only: closes the store's file and forgets it, so that one process can establish
// another. Start-up never calls it.
void eeprom_forget_store();
