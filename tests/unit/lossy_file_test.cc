/*
 * Runs the lossy radio model on small connectivity files and compares the links it ends up with,
 * and the text it prints, with what is expected. A test writes a file, builds the model from its
 * path, lets init() do the reading and then flattens the model's neighbour lists into one line of
 * text. The radio tables, the free list of links and the file name are globals shared with the
 * model, so the fixture resets them between tests. The model has to be built before init() or
 * graph() runs, because both go through rfm.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/pc/rfm_model.h"
#include "tests/support/capture.h"
#include "types/dbg.h"

namespace {

// Writes connectivity files into a directory of its own and reads them with a fresh
// lossy model, starting from the radio state of program start.
class LossyFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/plexa-lossy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/lossy.nss";
    reset();
  }
  // The file goes first because rmdir only removes an empty directory; for tests that never wrote
  // it, remove just fails and the result is ignored. lossyFileName may still point into path, so
  // it gets a literal again before the fixture's strings are destroyed.
  void TearDown() override {
    std::remove(path.c_str());
    rmdir(dir.c_str());
    reset();
    lossyFileName = "lossy.nss";
  }
  // The link lists and the free list are emptied together, so no link of an earlier case stays
  // reachable from either. Being static and free of file handling, it can also run between the
  // rows of a table.
  static void reset() {
    radio_connectivity.fill(nullptr);
    radio_cell_pending.fill(false);
    radio_active.fill(0);
    radio_heard.fill(0);
    radio_idle_state.fill(false);
    transmitting.fill(0);
    free_list = nullptr;
    num_free_links = 0;
    zir_state.num_nodes = 4;
    zir_set_current_node(0);
    dbg_modes = DBG_ALL;
  }

  void write_file(const std::string& contents) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
  }

  // Builds the model from the file and returns what it printed.
  std::string load() {
    // The model keeps the pointer it is given, which is why the member path is passed and not a
    // temporary string.
    rfm = create_lossy_model(path.c_str());
    return capture_stdout([&] { rfm->init(); });
  }

  // Every link of every node, read through the model, as "from>to@prob" in list order.
  std::string graph() {
    std::string text;
    // Runs over the whole array and not just zir_state.num_nodes, so that links of nodes that are
    // not simulated, such as 999>0, show up too.
    for (int i = 0; i < ZIRNODES; i++) {
      for (link_t* l = rfm->neighbors(i); l != nullptr; l = l->next_link) {
        char item[64];
        // %g drops trailing zeros: 0.0 in a file appears as 0 and 0.50 would appear as 0.5. The
        // separator depends on text being empty, so the result has no blank at either end.
        std::snprintf(item, sizeof item, "%s%d>%d@%g", text.empty() ? "" : " ", i, l->mote,
                      l->data);
        text += item;
      }
    }
    return text;
  }

  std::string dir, path;
  rfm_model* rfm = nullptr;
};

TEST_F(LossyFile, EntriesBecomeLinksUpToTheFirstByteThatDoesNotFit) {
  // These put fields on both sides of the length limit: 126 zeros and "2" make 127 characters,
  // which are read as node 2, while 127 zeros and "2" make 128 and stop the reader. "0." with 126
  // zeros is 128 characters as well.
  const std::string zeros127(127, '0'), zeros126(126, '0');
  const struct {
    const char* what;
    std::string file;
    std::string links;
  } cases[] = {
      {"the basic forms", "0:1:0.0\n1:0 0.25\n3:1:1\n2:2:0.5\n", "0>1@0 1>0@0.25 3>1@1"},
      {"blank lines, blanks and tabs before an entry", "\n\n \t0:1:0.5\n\n1:2\t0.5\n",
       "0>1@0.5 1>2@0.5"},
      {"reverse file order, duplicates kept", "0:1:0.5\n0:2:0.5\n0:1:0.25\n",
       "0>1@0.25 0>2@0.5 0>1@0.5"},
      {"forms of the probability", "0:1:.5\n0:2:1.2.3\n0:3:.\n", "0>3@0 0>2@1.2 0>1@0.5"},
      {"colon first reads node 0", ":1:0.5\n", "0>1@0.5"},
      {"two colons read node 0", "1::0.5\n", "1>0@0.5"},
      {"nodes that are not simulated", "0:7:0.5\n999:0:0.5\n", "0>7@0.5 999>0@0.5"},
      {"a 127-character field", zeros126 + "2:3:0.5\n", "2>3@0.5"},
      {"a blank before the first colon stops", "0:1:0.5\n2 :1:0.5\n3:1:0.5\n", "0>1@0.5"},
      {"two blanks before the probability stop", "0:1 0.5\n1:2  0.5\n", "0>1@0.5"},
      {"a blank where the second node should be stops", "0:1:0.5\n1: 0.5\n", "0>1@0.5"},
      {"an empty probability stops", "0:1:0.5\n1:2:\n2:3:0.5\n", "0>1@0.5"},
      {"a last line without line feed is not read", "0:1:0.5\n1:2:0.5", "0>1@0.5"},
      {"carriage returns stop at once", "0:1:0.5\r\n1:2:0.5\r\n", ""},
      {"signs are not numbers", "0:1:0.5\n1:2:-0.5\n", "0>1@0.5"},
      {"other bytes stop", "0:1:0.5\n#x\n1:2:0.5\n", "0>1@0.5"},
      {"a 128-character node field stops", "0:1:0.5\n" + zeros127 + "2:3:0.5\n", "0>1@0.5"},
      {"a 128-character probability stops", "0:1:0.5\n1:2:0." + zeros126 + "\n2:3:0.5\n",
       "0>1@0.5"},
      {"an empty file has no links, not a cell", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole table, so each row needs its own return to the starting state.
    reset();
    write_file(c.file);
    load();
    EXPECT_EQ(graph(), c.links);
  }
}

// Node 999 is accepted in the table above, so 1000 is the first number that is out of range. A
// number too long for an int is reported as 2147483647 instead of wrapping to a valid node. The
// entry 1000:1000 gets no error line here, just as 2:2 gives no link above: a node's link to
// itself is dropped silently. Unlike a malformed byte, a skipped entry does not end the reading,
// so 2:3 still arrives.
TEST_F(LossyFile, NodeNumbersBeyondTheArraysAreSkipped) {
  write_file(
      "0:1:0.5\n1000:1:0.5\n1:1000:0.5\n99999999999999999999:2:0.5\n1000:1000:0.5\n2:3:0.5\n");
  std::string out = load();
  EXPECT_EQ(graph(), "0>1@0.5 2>3@0.5");
  EXPECT_EQ(out,
            "Initializing lossy model from " + path + ".\n" +
                "ERROR: Skipping lossy link 1000->1: node number out of range.\n"
                "ERROR: Skipping lossy link 1->1000: node number out of range.\n"
                "ERROR: Skipping lossy link 2147483647->2: node number out of range.\n"
                "0: RFM connectivity graph constructed.\n");
}

TEST_F(LossyFile, ReadingAFileReplacesEarlierLinksAndAnnouncesTheGraph) {
  // This link and the two radio values below are set before init(), and the checks after it expect
  // none of them to survive.
  set_link_prob_value(2, 3, 0.5);  // a front end may be quicker than start-up
  radio_idle_state[2] = true;
  radio_heard[2] = 5;
  write_file("0:1:0.0\n3:1:1\n");
  EXPECT_EQ(load(), "Initializing lossy model from " + path +
                        ".\n0: RFM connectivity graph constructed.\n");
  EXPECT_EQ(graph(), "0>1@0 3>1@1");
  EXPECT_FALSE(radio_idle_state[2]);
  EXPECT_EQ(radio_heard[2], 0);
  EXPECT_EQ(num_free_links, NUM_NODES_ALLOC - 2);  // a fresh pool

  // The probabilities 0 and 1 in the file give connected() a certain outcome, so no random draw
  // can upset these checks. The capture keeps whatever the calls print out of the test's output.
  capture_stdout([&] {
    EXPECT_TRUE(rfm->connected(0, 1));
    EXPECT_FALSE(rfm->connected(1, 0));  // one direction only
    EXPECT_FALSE(rfm->connected(3, 1));  // every bit inverted
  });
}

TEST_F(LossyFile, MissingFileFallsBackToASingleCell) {
  // Replaces the 4 set by reset(). With three nodes a single cell has 3 * 2 = 6 links, all with
  // probability 0, and the newest-first lists put the higher receiver in front.
  zir_state.num_nodes = 3;
  const std::string missing = dir + "/missing.nss";
  rfm = create_lossy_model(missing.c_str());
  std::string out = capture_stdout([&] { rfm->init(); });
  EXPECT_EQ(out, "Initializing lossy model from " + missing + ".\n0: Cannot open " + missing +
                     " - assuming single radio cell\n");
  EXPECT_EQ(graph(), "0>2@0 0>1@0 1>2@0 1>0@0 2>1@0 2>0@0");
}

// The sample in examples/ is read back whole: every line of it becomes a link. An edit that
// the reader stops at without a word (a comment, a carriage return, a stray blank) fails here.
TEST_F(LossyFile, SampleFileIsReadWhole) {
  const std::string sample = std::string(PLEXA_SOURCE_DIR) + "/examples/lossy.nss";
  FILE* f = std::fopen(sample.c_str(), "rb");
  ASSERT_NE(f, nullptr) << sample;
  // What each line names, read here without the model: a node's list holds its links newest first.
  std::map<int, std::vector<std::string>> lists;
  int entries = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    int from, to;
    double prob;
    char sep;
    // The %c takes whichever separator stands there, colon, blank or tab. A comment or an empty
    // line yields fewer than four values and fails at once; a carriage return after the number
    // passes here and shows up later as links the model did not read.
    ASSERT_EQ(std::sscanf(line, "%d:%d%c%lf", &from, &to, &sep, &prob), 4) << line;
    char item[64];
    std::snprintf(item, sizeof item, "%d>%d@%g", from, to, prob);
    lists[from].insert(lists[from].begin(), item);
    entries++;
  }
  std::fclose(f);
  // Without this an empty sample would pass, since both texts would be empty.
  ASSERT_GT(entries, 2);
  std::string expected;
  for (const auto& [from, links] : lists) {
    for (const auto& l : links) expected += (expected.empty() ? "" : " ") + l;
  }

  rfm = create_lossy_model(sample.c_str());
  std::string out = capture_stdout([&] { rfm->init(); });
  EXPECT_EQ(out, "Initializing lossy model from " + sample + ".\n0: RFM connectivity graph constructed.\n");
  EXPECT_EQ(graph(), expected);
}

TEST_F(LossyFile, NullNameKeepsTheDefault) {
  lossyFileName = "lossy.nss";
  create_lossy_model(nullptr);
  EXPECT_STREQ(lossyFileName, "lossy.nss");
  create_lossy_model(path.c_str());
  // EXPECT_EQ on two char pointers compares addresses, where EXPECT_STREQ above compares text.
  // Callers must therefore keep the string alive for as long as the model uses it.
  EXPECT_EQ(lossyFileName, path.c_str());  // the caller's text itself, not a copy
}

}  // namespace
