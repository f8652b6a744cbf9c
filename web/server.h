// The bridge's web side: serves the page's files, checks every request's Host (and token)
// and every WebSocket's Origin, streams the run to each open page in batches about 30
// times a second, and hands the pages' commands on. Everything here runs on the one thread
// that runs the io_context; the simulator's threads reach it only through `post`.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <string>

#include "web/access.h"
#include "web/pause_gate.h"
#include "web/run_state.h"
#include "web/sim_link.h"

namespace web {

struct PageFile {
  std::string type;  // Content-Type
  std::string body;
};
using PageFiles = std::map<std::string, PageFile, std::less<>>;  // by path: "/index.html"

// Every regular file under `dir`, read once: requests are matched against these names
// only, so no request can name a file outside the page. Empty when `dir` has no index.html.
PageFiles load_page_files(const std::string& dir);

class Server {
 public:
  Server(boost::asio::io_context& io, const Access& access, PageFiles files, RunState& run, PauseGate& gate,
         SimLink& link);
  ~Server();

  // Binds and listens; false, with `error` set, when the address cannot be used.
  bool listen(const boost::asio::ip::tcp::endpoint& at, std::string& error);
  uint16_t port() const;
  void start();  // accepting and the batch timer

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace web
