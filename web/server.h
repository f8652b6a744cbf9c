// The bridge's web side: serves the page's files, checks every request's Host (and token)
// and every WebSocket's Origin, streams the run to each open page in batches about 30
// times a second, and hands the pages' commands on. Whatever a peer does, what it costs is
// bounded: connections per address and in all, the time for a request's headers, pages,
// and the bytes queued for each page. Everything here runs on the one thread that runs the
// io_context; the simulator's threads reach it only through `post`.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "client/plexa/topology.h"
#include "web/access.h"
#include "web/page_files.h"
#include "web/pause_gate.h"
#include "web/replay.h"
#include "web/run_state.h"
#include "web/sim_link.h"

namespace web {

inline constexpr size_t MAX_LINKS = 1u << 20;  // the links one topology message carries to a page

class Server {
 public:
  // `positions`: where the network view draws the nodes; none for the tile grid. The links
  // it draws are the run state's. With `replay` the pages play that recording, each on its
  // own, and nothing reaches a simulator: `link` is null.
  Server(boost::asio::io_context& io, const Access& access, PageFiles files, RunState& run, PauseGate& gate,
         SimLink* link, std::vector<plexa::NodePosition> positions = {}, std::shared_ptr<const Replay> replay = {});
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
