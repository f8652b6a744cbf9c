// The EEPROM backing store: sizes one file for every node's region and keeps it open.
// Called once by start-up on the main thread; no lock.
#include "platform/pc/eeprom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "types/dbg.h"

static const char* filename;
static int numMotes;
static int moteSize;
static int initialized;
static int fd = -1;

static bool refuse_second_store() {
  if (!initialized) return false;
  dbg(DBG_ERROR, "ERROR: Trying to initialize EEPROM twice.\n");
  return true;
}

// Takes over an open descriptor and grows the file to hold every region plus one byte.
static int establish(int newFd, const char* file, int motes, int eempromBytes) {
  filename = file;
  numMotes = motes;
  moteSize = eempromBytes;
  fd = newFd;
  // In 64 bits: 1000 regions of 4 MiB are already more than an int holds.
  off_t end = static_cast<off_t>(int64_t{numMotes} * int64_t{moteSize});
  if (lseek(fd, end, SEEK_SET) < 0) {
    // Without the seek the byte would land at the start and overwrite kept contents.
    dbg(DBG_ERROR, "ERROR: Unable to establish EEPROM of correct size.\n");
  } else {
    const char zero = 0;
    if (write(fd, &zero, 1) != 1)
      dbg(DBG_ERROR, "ERROR: Unable to establish EEPROM of correct size.\n");
  }
  initialized = 1;
  return fd;
}

int createEEPROM(const char* file, int motes, int eempromBytes) {
  if (refuse_second_store()) return -1;
  int newFd = open(file, O_RDWR | O_CREAT, 0744);
  if (newFd < 0) {
    dbg(DBG_ERROR, "ERROR: Unable to create EEPROM backing store file.\n");
    return -1;
  }
  return establish(newFd, file, motes, eempromBytes);
}

// The file gets a unique name that only this process could have made, readable by its
// owner alone, and loses the name at once: a fixed name in a shared folder could be
// planted beforehand as a link to someone's file, and two runs would share it.
static int create_anonymous_store(int motes, int eempromBytes) {
  if (refuse_second_store()) return -1;
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  std::string path = std::string(dir) + "/plexa-eeprom-XXXXXX";
  int newFd = mkstemp(path.data());
  if (newFd < 0) {
    dbg(DBG_ERROR, "ERROR: Unable to create EEPROM backing store file.\n");
    return -1;
  }
  (void)unlink(path.c_str());
  return establish(newFd, strdup(path.c_str()), motes, eempromBytes);
}

int anonymousEEPROM(int fnumMotes, int eepromSize) {
  if (create_anonymous_store(fnumMotes, eepromSize) >= 0) return 0;
  dbg(DBG_ERROR, "ERROR: Unable to create anonymous EEPROM region.\n");
  return -1;
}

int namedEEPROM(const char* name, int fnumMotes, int eepromSize) {
  if (createEEPROM(name, fnumMotes, eepromSize) >= 0) return 0;
  dbg(DBG_ERROR, "ERROR: Unable to create named EEPROM region: %s.\n", name);
  return -1;
}

// The span's place in the file, or -1 when it does not lie within one node's region.
static off_t region_offset(int mote, int64_t offset, size_t length) {
  if (!initialized || fd < 0 || mote < 0 || mote >= numMotes || offset < 0) return -1;
  if (length > static_cast<uint64_t>(moteSize) || offset > moteSize - static_cast<int64_t>(length)) return -1;
  return static_cast<off_t>(int64_t{mote} * moteSize + offset);
}

int eeprom_read(int mote, int64_t offset, void* buffer, size_t length) {
  const off_t at = region_offset(mote, offset, length);
  if (at < 0) return -1;
  // A region that the file does not reach yet reads as zeros: establishing the store only
  // wrote its last byte.
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t got = pread(fd, bytes + done, length - done, at + static_cast<off_t>(done));
    if (got < 0) return -1;
    if (got == 0) {
      std::memset(bytes + done, 0, length - done);
      break;
    }
    done += static_cast<size_t>(got);
  }
  return 0;
}

int eeprom_write(int mote, int64_t offset, const void* buffer, size_t length) {
  const off_t at = region_offset(mote, offset, length);
  if (at < 0) return -1;
  const auto* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t put = pwrite(fd, bytes + done, length - done, at + static_cast<off_t>(done));
    if (put <= 0) return -1;
    done += static_cast<size_t>(put);
  }
  return 0;
}

void eeprom_forget_store() {
  if (fd >= 0) close(fd);
  filename = nullptr;
  numMotes = 0;
  moteSize = 0;
  initialized = 0;
  fd = -1;
}
