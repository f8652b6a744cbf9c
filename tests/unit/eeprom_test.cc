/*
 * Checks the EEPROM backing store against real files: how long the file becomes, which bytes
 * survive, which calls are refused and what they print. A process holds one store at a time, so
 * each test starts and ends with eeprom_forget_store and works in a temporary folder of its own.
 * Most tests create a store and then look at the file itself through stat, read_file or pread
 * instead of relying on the return value. Messages are compared whole, which is why SetUp fixes
 * the current node, whose number begins each line, and turns the debug modes on.
 */
#include "platform/pc/eeprom.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/pc/quil_state.h"
#include "tests/support/capture.h"
#include "types/dbg.h"

namespace {

// A folder that cannot be opened gives the same empty list as an empty one. Names come in the
// order readdir returns them, unsorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// A file that cannot be opened reads as an empty string, so tests check the size before the
// contents. Appending by count keeps zero bytes.
std::string read_file(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The bytes are letters and never zero, so a byte that the store clears stands out: offset 2048
// holds 'a' + 2048 % 26, which is 'u'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class Eeprom : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/plexa-eeprom-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/eeprom.bin";
    eeprom_forget_store();
    zir_set_current_node(0);
    dbg_modes = DBG_ALL;
  }
  void TearDown() override {
    eeprom_forget_store();
    // rmdir removes only an empty folder, so the files have to go first.
    for (const std::string& n : entries(dir)) std::remove((dir + "/" + n).c_str());
    rmdir(dir.c_str());
  }
  std::string dir, file;
};

TEST_F(Eeprom, NamedFileIsSizedForEveryRegionPlusOneByte) {
  // With no mask, the file shows exactly the mode that was asked for; under 022, a request for
  // 0766 would also come out as 0744. The mask belongs to the whole process, so it is restored
  // before the checks.
  mode_t old_mask = umask(0);
  int result = -1;
  std::string out =
      capture_stdout([&] { result = namedEEPROM(file.c_str(), 2, DEFAULT_EEPROM_SIZE); });
  umask(old_mask);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "");
  std::string bytes = read_file(file);
  ASSERT_EQ(bytes.size(), 2u * 524288 + 1);
  EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744u);
}

TEST_F(Eeprom, ExistingContentsAreKeptExceptTheByteAfterTheRegions) {
  // Two regions of 1024 bytes fill offsets 0 to 2047. The extra byte is at 2048, and the file
  // needs at least 2049 bytes.
  const struct { const char* what; size_t old_size; size_t new_size; } cases[] = {
      {"shorter file grows", 1000, 2049},
      {"longer file keeps its length", 5000, 5000},
      {"file ending inside the last byte", 2049, 2049},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the second case would be refused because the store of the first is still
    // established.
    eeprom_forget_store();
    const std::string old = pattern(c.old_size);
    write_file(file, old);
    int fd = createEEPROM(file.c_str(), 2, 1024);
    EXPECT_GE(fd, 0);
    std::string bytes = read_file(file);
    ASSERT_EQ(bytes.size(), c.new_size);
    std::string expected = old;
    // Only the 1000-byte case grows here, by 1049 zeros. In the 5000-byte case offset 2048 alone
    // changes, and the bytes after it keep their pattern.
    expected.resize(c.new_size, '\0');
    expected[2048] = '\0';
    EXPECT_TRUE(bytes == expected);
  }
}

TEST_F(Eeprom, RegionOffsetBeyondAnIntStillSizesTheFile) {
  // 1000 regions of 4 MiB: the offset needs 64 bits. The file is sparse.
  ASSERT_EQ(namedEEPROM(file.c_str(), 1000, 4 * 1024 * 1024), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // 1000 * 4194304 is 4194304000, past the largest 32-bit int, 2147483647.
  EXPECT_EQ(st.st_size, 4194304000LL + 1);
}

// The store of the largest build, 65,534 nodes of 512 KiB (34 GB, sparse): the last node's
// region ends where the file's extra byte begins, and a span there lands at its place.
TEST_F(Eeprom, LastRegionOfTheLargestStoreIsReachedIn64Bits) {
  const int nodes = 65534;
  ASSERT_EQ(namedEEPROM(file.c_str(), nodes, DEFAULT_EEPROM_SIZE), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Widening one factor first makes the product 64 bits wide: 34,358,689,792.
  const int64_t regions = int64_t{nodes} * DEFAULT_EEPROM_SIZE;
  EXPECT_EQ(st.st_size, regions + 1);
  const char bytes[4] = {'l', 'a', 's', 't'};
  // The span starts at offset 524284 and its four bytes end exactly with the region. Starting one
  // byte later, as below, would cross the end by one.
  ASSERT_EQ(eeprom_write(nodes - 1, DEFAULT_EEPROM_SIZE - 4, bytes, sizeof bytes), 0);
  EXPECT_EQ(eeprom_write(nodes, 0, bytes, 1), -1);  // no such node
  EXPECT_EQ(eeprom_write(nodes - 1, DEFAULT_EEPROM_SIZE - 3, bytes, sizeof bytes), -1);  // past its end

  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char on_disk[5] = {};
  // Reads the four bytes written and the file's extra byte, which must still be zero.
  EXPECT_EQ(pread(fd, on_disk, sizeof on_disk, regions - 4), 5);
  close(fd);
  EXPECT_EQ(std::string(on_disk, 5), std::string("last\0", 5));
  char back[4] = {};
  ASSERT_EQ(eeprom_read(nodes - 1, DEFAULT_EEPROM_SIZE - 4, back, sizeof back), 0);
  EXPECT_EQ(std::string(back, 4), "last");
}

TEST_F(Eeprom, FailedSizingIsReportedAndLeavesTheContents) {
  const std::string old = pattern(100);
  write_file(file, old);
  int fd = -1;
  // A count of -1 asks for a negative size, which no file can have. The store still counts as
  // established, so the next createEEPROM is refused as a second one.
  std::string out = capture_stdout([&] { fd = createEEPROM(file.c_str(), -1, 1024); });
  EXPECT_EQ(out, "0: ERROR: Unable to establish EEPROM of correct size.\n");
  EXPECT_GE(fd, 0);  // established all the same
  EXPECT_TRUE(read_file(file) == old);
  EXPECT_EQ(capture_stdout([&] { createEEPROM(file.c_str(), 2, 1024); }),
            "0: ERROR: Trying to initialize EEPROM twice.\n");
}

TEST_F(Eeprom, SecondStoreIsRefusedAndTheFirstStaysAsItWas) {
  ASSERT_EQ(namedEEPROM(file.c_str(), 2, 1024), 0);
  const std::string other = dir + "/other.bin";
  // These lambdas capture nothing, so they convert to plain function pointers; the file name has
  // to arrive as an argument.
  const struct { const char* what; int (*call)(const char*); std::string out; } cases[] = {
      {"named", [](const char* name) { return namedEEPROM(name, 4, 1024); },
       "0: ERROR: Trying to initialize EEPROM twice.\n"
       "0: ERROR: Unable to create named EEPROM region: " + other + ".\n"},
      {"anonymous", [](const char*) { return anonymousEEPROM(4, 1024); },
       "0: ERROR: Trying to initialize EEPROM twice.\n"
       "0: ERROR: Unable to create anonymous EEPROM region.\n"},
      {"create", [](const char* name) { return createEEPROM(name, 4, 1024); },
       "0: ERROR: Trying to initialize EEPROM twice.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int result = 0;
    EXPECT_EQ(capture_stdout([&] { result = c.call(other.c_str()); }), c.out);
    EXPECT_EQ(result, -1);
    // 2049 is the size for the first store's two regions; the refused calls asked for four, which
    // would make 4097.
    EXPECT_EQ(read_file(file).size(), 2049u);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"eeprom.bin"});
  }
}

TEST_F(Eeprom, MissingDirectoryFailsAndALaterCallMayTryAgain) {
  const std::string missing = dir + "/no/such/dir/eeprom.bin";
  int result = 0;
  std::string out = capture_stdout([&] { result = namedEEPROM(missing.c_str(), 2, 1024); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out,
            "0: ERROR: Unable to create EEPROM backing store file.\n"
            "0: ERROR: Unable to create named EEPROM region: " + missing + ".\n");
  EXPECT_EQ(createEEPROM(missing.c_str(), 2, 1024), -1);
  // A failed attempt does not count as an established store, otherwise this call would be refused
  // as a second one.
  EXPECT_EQ(namedEEPROM(file.c_str(), 2, 1024), 0);
}

// The descriptor of an open file whose name was removed from `dir`, or -1.
int open_deleted_file_in(const std::string& dir) {
  // Linux shows an unlinked open file as its old path followed by " (deleted)", ten characters.
  // The list also holds the descriptor that entries() used for reading the folder; it is closed by
  // now, so its readlink fails and is skipped.
  for (const std::string& n : entries("/proc/self/fd")) {
    char target[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    ssize_t len = readlink(("/proc/self/fd/" + n).c_str(), target, sizeof target - 1);
    if (len < 0) continue;
    std::string t(target, len);
    if (t.rfind(dir + "/", 0) == 0 && t.size() > 10 && t.substr(t.size() - 10) == " (deleted)")
      return std::atoi(n.c_str());
  }
  return -1;
}

TEST_F(Eeprom, AnonymousStoreHasNoNameLeft) {
  struct stat before;
  // If that name exists beforehand, finding it afterwards proves nothing, so the check below is
  // skipped.
  bool planted = stat("/tmp/anonymous", &before) == 0;
  const char* old_tmpdir = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv.
  std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  setenv("TMPDIR", dir.c_str(), 1);
  int result = -1;
  std::string out = capture_stdout([&] { result = anonymousEEPROM(3, 1024); });
  // Restored before the checks, since a failing ASSERT would leave the test with the changed
  // environment still in place for later ones.
  if (old_tmpdir != nullptr) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");

  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(entries(dir).empty());
  if (!planted) {
    struct stat st;
    EXPECT_NE(stat("/tmp/anonymous", &st), 0);
  }
  int fd = open_deleted_file_in(dir);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 3 * 1024 + 1);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // nobody else may read it
}

TEST_F(Eeprom, AnonymousStoreReportsAnUnusableTemporaryFolder) {
  const char* old_tmpdir = std::getenv("TMPDIR");
  std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  // The folder does not exist, and the expected failure shows that no other folder is tried in its
  // place.
  setenv("TMPDIR", (dir + "/missing").c_str(), 1);
  int result = 0;
  std::string out = capture_stdout([&] { result = anonymousEEPROM(3, 1024); });
  if (old_tmpdir != nullptr) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out,
            "0: ERROR: Unable to create EEPROM backing store file.\n"
            "0: ERROR: Unable to create anonymous EEPROM region.\n");
}

}  // namespace
