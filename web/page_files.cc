// Reading the page's folder: every check without exceptions, since a folder can hold
// anything (links in a loop, folders and files its user cannot read, pipes).
#include "web/page_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace web {
namespace {

namespace fs = std::filesystem;

const char* content_type(const fs::path& p) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".json", "application/json"},
      {".ico", "image/x-icon"},
  };
  std::string ext = p.extension().string();
  for (const auto& [e, t] : types) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

// The whole file, or false with errno's text in `why`. O_NONBLOCK: a file swapped for a
// pipe since it was looked at must not hang the start-up.
bool read_file(const fs::path& p, std::string& body, std::string& why) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    ::close(fd);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      body.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

PageFiles load_page_files(const std::string& dir, std::vector<std::string>& problems) {
  PageFiles files;
  const fs::path root(dir);
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.filename().string().starts_with(".")) continue;
      std::error_code link_ec, target_ec;
      fs::file_status own = it->symlink_status(link_ec);
      fs::file_status target = it->status(target_ec);
      if (!link_ec && fs::is_directory(own)) {
        folders.push_back(p);
        continue;
      }
      if (target_ec) {  // a link that leads nowhere, or round in a loop
        problems.push_back(p.string() + ": " + target_ec.message());
        continue;
      }
      if (!fs::is_regular_file(target)) continue;  // folders behind links, pipes, sockets, devices
      std::string body, why;
      if (!read_file(p, body, why)) {
        problems.push_back(p.string() + ": " + why);
        continue;
      }
      files["/" + p.lexically_relative(root).generic_string()] = PageFile{content_type(p), std::move(body)};
    }
    if (ec) problems.push_back(folder.string() + ": " + ec.message());
  }
  return files;
}

}  // namespace web
