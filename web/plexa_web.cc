// plexa-web: follows a run of the simulator as a front end and shows it in the browser, or
// replays a recording of one.
// Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot listen, 2 on bad usage or input.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "web/access.h"
#include "web/log.h"
#include "web/page_command.h"
#include "web/page_files.h"
#include "web/pause_gate.h"
#include "web/replay.h"
#include "web/run_state.h"
#include "web/server.h"
#include "web/sim_link.h"

#ifndef PLEXA_WEB_INSTALLED_PAGE_DIR
#define PLEXA_WEB_INSTALLED_PAGE_DIR "share/plexa/web"
#endif

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An installed bridge (PREFIX/bin/plexa-web) serves the page installed beside it in
// PREFIX/share; one in the build tree finds there the link to the sources' page that the
// build makes beside it.
static std::string default_page_dir() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return PLEXA_WEB_INSTALLED_PAGE_DIR;
  std::filesystem::path installed = self.parent_path().parent_path() / PLEXA_WEB_INSTALLED_PAGE_DIR;
  if (std::filesystem::exists(installed / "index.html", ec)) return installed.string();
  std::filesystem::path built = self.parent_path() / "page";
  if (std::filesystem::exists(built / "index.html", ec)) return built.string();
  return installed.string();
}

// Ends the process once a second has passed since the first SIGINT or SIGTERM, whatever
// the orderly stop waits for. Its own thread and io_context: a stuck network thread cannot
// keep it from its signal.
class StopWatch {
 public:
  explicit StopWatch(boost::asio::io_context& main) : signals_(io_, SIGINT, SIGTERM), deadline_(io_) {
    signals_.async_wait([this, &main](const boost::system::error_code& ec, int) {
      if (ec) return;
      main.stop();
      deadline_.expires_after(std::chrono::milliseconds(900));
      deadline_.async_wait([](const boost::system::error_code& e) {
        if (!e) _exit(0);
      });
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StopWatch() {
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer deadline_;
  std::thread thread_;
};

int main(int argc, char** argv) {
  CLI::App app{"Shows a running PLEXA simulation in the browser and lets the page steer it."};
  std::string listen = "127.0.0.1:8585";
  std::string page = default_page_dir();
  app.add_option("--listen", listen,
                 "ADDR:PORT to serve the page on; an address other than loopback makes the bridge hand out an access "
                 "token")
      ->capture_default_str();
  app.add_option("--page", page, "folder of the page's files")->capture_default_str();
  std::string speed_text = "max";
  app.add_option("--speed", speed_text,
                 "simulated seconds per second the bridge lets the run go, from 0.01 to 10000, or max for as fast as "
                 "the simulator goes; the page changes it")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // a script's default, then the user's
  std::string positions_path, links_path;
  app.add_option("--positions", positions_path,
                 "positions file (NODE X Y a line, as plexa-topo writes it): the page lays the nodes out there");
  app.add_option("--links", links_path,
                 "connectivity file whose links the page draws and whose neighbours it expects to hear each packet "
                 "(default: the .nss file beside the positions, when there is one)");
  std::string replay_path;
  app.add_option("--replay", replay_path,
                 "a recording of plexa-ctl record (JSON lines) for the pages to play, seek and step in, instead of "
                 "following a simulator; --speed is then the pages' first speed (default 1)");
  size_t history_mb = web::DEFAULT_HISTORY >> 20;
  app.add_option("--history", history_mb,
                 "megabytes the bridge keeps of a run for the pages to look back over; a recording that needs more is "
                 "refused")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{1} << 20));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }

  double speed = 0;
  if (!replay_path.empty() && app.count("--speed") == 0) speed_text = "1";
  if (speed_text != "max") {
    const char* end = speed_text.data() + speed_text.size();
    auto [stop, err] = std::from_chars(speed_text.data(), end, speed);
    if (err != std::errc() || stop != end || !(speed >= web::MIN_SPEED && speed <= web::MAX_SPEED)) {
      std::fprintf(stderr, "plexa-web: --speed wants a number from 0.01 to 10000 or max, not \"%s\"\n",
                   speed_text.c_str());
      return 2;
    }
  }

  std::string host;
  uint16_t port = 0;
  if (!web::split_listen(listen, host, port)) {
    std::fprintf(stderr, "plexa-web: --listen wants ADDR:PORT (for example 127.0.0.1:8585), not \"%s\"\n",
                 listen.c_str());
    return 2;
  }
  asio::io_context io;
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    std::fprintf(stderr, "plexa-web: cannot find the address %s: %s\n", host.c_str(), ec.message().c_str());
    return 2;
  }
  tcp::endpoint at = found.begin()->endpoint();
  bool loopback_only = true;
  for (const auto& r : found) loopback_only = loopback_only && r.endpoint().address().is_loopback();
  bool wildcard = at.address().is_unspecified();

  std::error_code page_ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(page) / "index.html", page_ec)) {
    std::fprintf(stderr, "plexa-web: no index.html in %s (--page names the page's folder)\n", page.c_str());
    return 2;
  }
  // A page with a file missing would fail in the browser, later and without saying why.
  std::vector<std::string> problems;
  web::PageFiles files = web::load_page_files(page, problems);
  if (!problems.empty()) {
    std::string text = "plexa-web: cannot read the page in " + page + ":\n";
    for (const auto& p : problems) text += "  " + p + "\n";
    std::fputs(text.c_str(), stderr);
    return 2;
  }

  // The network view's files: a file named and not read whole is a mistake to say now, not
  // a page that later shows less than the user asked for.
  std::vector<plexa::NodePosition> positions;
  plexa::Links links;
  std::string topology_note;
  if (!positions_path.empty()) {
    std::string error;
    if (!plexa::readPositions(positions_path, positions, error)) {
      std::fprintf(stderr, "plexa-web: %s\n", error.c_str());
      return 2;
    }
  }
  bool links_given = !links_path.empty();
  if (!links_given && !positions_path.empty()) {
    std::string beside = plexa::linksBeside(positions_path);
    std::error_code exists_ec;
    if (std::filesystem::exists(beside, exists_ec)) links_path = beside;
  }
  if (!links_path.empty()) {
    std::string error;
    int stopped_at = 0;
    if (!plexa::readLinks(links_path, links, stopped_at, error, web::MAX_LINKS)) {
      std::fprintf(stderr, "plexa-web: %s, more than the page draws\n", error.c_str());
      return 2;
    }
    topology_note = std::to_string(links.size()) + " links from " + links_path;
    if (stopped_at > 0) {
      topology_note += " (read up to line " + std::to_string(stopped_at) +
                       ", where the simulator stops too: that entry does not fit the file's grammar)";
    }
  }

  const size_t history = history_mb << 20;
  std::shared_ptr<web::Replay> replay;
  if (!replay_path.empty()) {
    replay = std::make_shared<web::Replay>();
    std::string error;
    if (!web::load_replay(replay_path, history, links, *replay, error)) {
      std::fprintf(stderr, "plexa-web: %s\n", error.c_str());
      return 2;
    }
  }

  std::signal(SIGPIPE, SIG_IGN);
  web::RunState run(8u << 20, history);
  web::PauseGate gate;
  gate.set_speed(speed);
  run.set_speed(speed);
  run.set_file_links(std::move(links));
  std::optional<web::SimLink> link;
  if (!replay) link.emplace(run, gate, "127.0.0.1");
  web::Access access;
  size_t placed = positions.size();
  web::Server server(io, access, std::move(files), run, gate, link ? &*link : nullptr, std::move(positions), replay);
  std::string error;
  if (!server.listen(at, error)) {
    std::fprintf(stderr, "plexa-web: cannot listen on %s: %s\n", listen.c_str(), error.c_str());
    return 1;
  }
  port = server.port();
  access = web::make_access(host, port, loopback_only, wildcard);
  if (!loopback_only && access.token.empty()) {
    std::fprintf(stderr, "plexa-web: cannot read the system's random source for an access token\n");
    return 1;
  }

  std::string shown = host;
  if (wildcard) {
    char name[256] = {};
    shown = gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' ? name : "127.0.0.1";
  } else if (shown.find(':') != std::string::npos) {
    shown = "[" + shown + "]";
  }
  // The one place the token is ever written: the user needs it to open the page. From
  // here on every line goes through the log, which never waits for standard error.
  web::log_line("open http://%s:%u/%s%s", shown.c_str(), static_cast<unsigned>(port),
                access.token.empty() ? "" : "?token=", access.token.c_str());

  if (replay) {
    const web::Frozen& h = *replay->history;
    web::log_line("replay of %s: %llu events from %s to %s, %d nodes, %.1f MB of history%s", replay_path.c_str(),
                  static_cast<unsigned long long>(h.end()), plexa::timeText(h.first_time()).c_str(),
                  plexa::timeText(h.last_time()).c_str(), replay->node_count, static_cast<double>(h.memory()) / (1 << 20),
                  replay->note ? ("; " + *replay->note).c_str() : "");
    if (replay->problem) {
      web::log_line("replay of %s stops before line %llu: %s", replay_path.c_str(),
                    static_cast<unsigned long long>(replay->problem->line), replay->problem->what.c_str());
    }
  }
  if (placed > 0) {
    web::log_line("network view: %zu nodes from %s; %s", placed, positions_path.c_str(),
                  topology_note.empty() ? "no links" : topology_note.c_str());
  } else if (!topology_note.empty()) {
    web::log_line("radio log: %s", topology_note.c_str());
  }

  StopWatch stop_watch(io);
  if (link) link->start();
  server.start();
  io.run();
  // A held acknowledgement would keep the simulator waiting for a bridge that is gone.
  gate.open_for_good();
  if (link) link->stop();
  web::bridge_log().flush(std::chrono::milliseconds(200));
  return 0;
}
