// Reading the page's folder: what is served under which name, and what is reported
// instead of thrown or passed over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "web/page_files.h"

namespace {

namespace fs = std::filesystem;

// Runs load_page_files on a real folder and checks the two things it gives back: the files, keyed
// by their path with a leading slash, and the list of problems. Each test gets its own temporary
// folder holding index.html, adds files and links to it, and has the whole tree removed
// afterwards.
struct PageDir : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it created.
    char tmpl[] = "/tmp/plexa-page-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    write("index.html", "<html></html>");
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& body) {
    // ofstream creates no folders, so js/deep has to exist before app.js is opened.
    fs::create_directories((dir / name).parent_path());
    // The temporary stream closes at the end of the statement, so the body is on disk before the
    // loader reads it.
    std::ofstream(dir / name) << body;
  }
};

TEST_F(PageDir, ServesEveryFileUnderItsPathAndNothingHidden) {
  write("js/deep/app.js", "let a;");
  write("style.css", "p {}");
  write(".git/config", "x");
  write(".env", "x");
  fs::create_symlink(dir / "style.css", dir / "linked.css");
  fs::create_directories(dir / "elsewhere");
  write("elsewhere/other.js", "x");
  fs::create_directory_symlink(dir / "elsewhere", dir / "via-link");  // a folder behind a link: not walked
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);                 // would block a reader: passed over
  std::vector<std::string> problems;
  web::PageFiles files = web::load_page_files(dir.string(), problems);
  EXPECT_TRUE(problems.empty());
  std::vector<std::string> names;
  for (const auto& [name, file] : files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"/elsewhere/other.js", "/index.html", "/js/deep/app.js", "/linked.css",
                                             "/style.css"}));
  EXPECT_EQ(files["/js/deep/app.js"].body, "let a;");
  EXPECT_EQ(files["/js/deep/app.js"].type, "text/javascript; charset=utf-8");
  EXPECT_EQ(files["/linked.css"].body, "p {}");
}

TEST_F(PageDir, LinksThatLeadNowhereAreEachNamed) {
  // Each link names the other, so following either never ends; a can be made first because a
  // link's target need not exist.
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a", dir / "b");
  write("sub/x.js", "x");
  fs::create_symlink("gone.js", dir / "sub" / "dangling.js");
  std::vector<std::string> problems;
  web::PageFiles files = web::load_page_files(dir.string(), problems);
  // Directory iteration has no fixed order, so the problems are sorted before comparing.
  std::sort(problems.begin(), problems.end());
  EXPECT_EQ(problems, (std::vector<std::string>{
                          (dir / "a").string() + ": Too many levels of symbolic links",
                          (dir / "b").string() + ": Too many levels of symbolic links",
                          (dir / "sub" / "dangling.js").string() + ": No such file or directory",
                      }));
  EXPECT_EQ(files.count("/sub/x.js"), 1u);  // the walk goes on past them
}

}  // namespace
