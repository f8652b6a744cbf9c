// The page's files, read once at start-up from the folder --page names: requests are
// matched against these names only, so no request can name a file outside the page.
// Called from main before any other thread starts.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace web {

struct PageFile {
  std::string type;  // Content-Type
  std::string body;
};
using PageFiles = std::map<std::string, PageFile, std::less<>>;  // by path: "/index.html"

// Every regular file under `dir` (symbolic links to files followed, to folders not; names
// that begin with a dot left out). Each file or folder that cannot be read is named in
// `problems` ("PATH: REASON"); the files are then incomplete and are not to be served.
PageFiles load_page_files(const std::string& dir, std::vector<std::string>& problems);

}  // namespace web
