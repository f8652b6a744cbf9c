// HTTP and WebSocket side of the bridge, on Boost.Beast: one io_context thread, one
// session object per connection, each page with its own queue of outgoing batches.
#include "web/server.h"

#include <sys/resource.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "web/cursor.h"
#include "web/log.h"
#include "web/page_state.h"
#include "web/steering.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto BATCH_INTERVAL = 33ms;        // about 30 batches a second
constexpr auto IDLE_INTERVAL = 500ms;        // with nothing new, the rates are still refreshed this often
constexpr size_t MAX_PAGES = 16;             // open WebSockets
constexpr size_t MAX_PAGE_MESSAGE = 4096;    // the longest command a page may send
constexpr size_t MAX_QUEUED = 16u << 20;     // bytes waiting for one page before it skips batches
constexpr size_t READ_BOUND = 1u << 20;      // bytes waiting for one page before its own messages wait too
constexpr auto HEADER_DEADLINE = 5s;         // for a request's headers, from the first byte looked for
constexpr auto WRITE_TIMEOUT = 30s;
constexpr auto ACCEPT_RETRY = 200ms;
constexpr size_t MAX_PER_PEER = 64;          // connections from one address: a browser opens a few per page
constexpr size_t MAX_CONNECTIONS = 512;      // in all
constexpr rlim_t SPARE_DESCRIPTORS = 64;     // kept below the limit for the simulator links, the log, the page
// Log lines of a page's refused messages: this many at once, then one a second.
constexpr double REFUSAL_BURST = 10;
constexpr double REFUSALS_PER_SECOND = 1;

const char* const security_headers[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},  // the address may carry the token
    {"Content-Security-Policy",
     "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
     "form-action 'none'"},
    {"Cache-Control", "no-cache"},
};

// Text from the network, fit for one log line: bounded, control bytes escaped.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 120)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  if (s.size() > 120) out += "...";
  return out;
}

std::string endpoint_text(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  std::ostringstream o;
  o << ep;
  return o.str();
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json reply_ok(const std::optional<int64_t>& id) {
  json j = {{"type", "reply"}};
  if (id) j["id"] = *id;
  return j;
}

json reply_error(const std::optional<int64_t>& id, const std::string& message) {
  json j = {{"type", "error"}, {"message", message}};
  if (id) j["id"] = *id;
  return j;
}

}  // namespace

class WsSession;
class Slot;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, const Access& access, PageFiles files, RunState& run, PauseGate& gate, SimLink* link,
       std::vector<plexa::NodePosition> positions, std::shared_ptr<const Replay> replay)
      : io(io),
        access(access),
        files(std::move(files)),
        run(run),
        gate(gate),
        link(link),
        positions(std::move(positions)),
        replay(std::move(replay)),
        acceptor(io),
        timer(io),
        accept_pause(io),
        max_connections(connection_limit()) {}

  // Below the soft descriptor limit, so that the caps refuse a connection before accept can
  // fail for want of a descriptor.
  static size_t connection_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return MAX_CONNECTIONS;
    rlim_t room = lim.rlim_cur > 2 * SPARE_DESCRIPTORS ? lim.rlim_cur - SPARE_DESCRIPTORS : lim.rlim_cur / 2;
    return std::max<size_t>(1, std::min<size_t>(MAX_CONNECTIONS, room));
  }

  void do_accept();
  std::optional<Slot> admit(const tcp::socket& s);
  void release(const std::string& address);
  void schedule_tick();
  void on_tick();
  void handle_page_message(const std::shared_ptr<WsSession>& page, std::string_view text);
  bool look_back(const std::shared_ptr<WsSession>& page, const PageCommand& c, std::string& error);
  void tell_cursor(const std::shared_ptr<WsSession>& page, const Batch& b);
  void tick_replay(Clock::time_point now);
  std::string encode_state(const Batch& b, const std::vector<std::pair<uint16_t, NodeView>>& nodes, bool full);
  void send_hello(const std::shared_ptr<WsSession>& page);
  std::shared_ptr<const std::string> topology_message();
  std::shared_ptr<const std::string> history_message();

  asio::io_context& io;
  const Access& access;
  const PageFiles files;
  RunState& run;
  PauseGate& gate;
  SimLink* link;  // none for a replay
  const std::vector<plexa::NodePosition> positions;  // the links are the run state's
  const std::shared_ptr<const Replay> replay;
  bool links_changed = false;                  // in this run: the next one starts from the file's
  tcp::acceptor acceptor;
  asio::steady_timer timer;         // the batch tick
  asio::steady_timer accept_pause;  // after a failed accept
  std::vector<std::weak_ptr<WsSession>> pages;
  size_t pages_taken = 0;  // WebSockets from the moment their upgrade is taken on, handshake or not

  struct Peer {
    size_t open = 0;      // connections from this address
    bool refused = false;  // one was refused and the log said so: said again only once all have closed
  };
  const size_t max_connections;
  size_t connections = 0;
  bool refusing = false;                        // at max_connections, and the log said so
  std::unordered_map<std::string, Peer> peers;  // by address, without the port
  uint64_t accept_failures = 0;                 // in a row, logged at the first

  struct Sample {
    Clock::time_point wall;
    int64_t time;
    uint64_t messages;
  };
  std::deque<Sample> samples;  // the last second or so, for the rates
  double rate = 0;             // simulated seconds per wall second
  double mps = 0;              // messages per wall second
  uint64_t last_run = 0;
  Batch last;                  // what the latest batch said, less its log; it told of the events before last.shown
  Clock::time_point last_sent{};
};

// One connection counted against the caps, from its accept to its close: held by the HTTP
// session, then by the WebSocket it may become.
class Slot {
 public:
  Slot(Server::Impl* server, std::string address) : server_(server), address_(std::move(address)) {}
  Slot(Slot&& o) noexcept : server_(std::exchange(o.server_, nullptr)), address_(std::move(o.address_)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (server_ != nullptr) server_->release(address_);
  }

 private:
  Server::Impl* server_;
  std::string address_;
};

// One page's WebSocket. It counts against the limit of pages from its construction, when
// its upgrade is taken on, to its destruction.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::shared_ptr<Server::Impl> server, std::string peer, Slot slot)
      : ws_(std::move(socket)), server_(std::move(server)), slot_(std::move(slot)), peer_(std::move(peer)) {
    server_->pages_taken++;
  }
  ~WsSession() { server_->pages_taken--; }

  void run(http::request<http::empty_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "plexa-web"); }));
    ws_.read_message_max(MAX_PAGE_MESSAGE);
    ws_.auto_fragment(false);  // a batch goes out as one frame, however long
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

  void send(std::shared_ptr<const std::string> text) {
    queued_ += text->size();
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) do_write();
  }
  void send(const json& j) { send(std::make_shared<const std::string>(dump(j))); }

  // A refused message: the page always hears why, the log only as often as the refusal
  // budget allows, so that a page sending rubbish cannot flood it.
  void refuse(const std::optional<int64_t>& id, const std::string& why) {
    auto now = Clock::now();
    credit_ = std::min(REFUSAL_BURST,
                       credit_ + std::chrono::duration<double>(now - credit_at_).count() * REFUSALS_PER_SECOND);
    credit_at_ = now;
    if (credit_ >= 1) {
      credit_ -= 1;
      log_line("refused a message from page %s: %s%s", peer_.c_str(), why.c_str(), unlogged_note().c_str());
    } else {
      unlogged_++;
    }
    send(reply_error(id, why));
  }

  bool open() const { return open_; }
  size_t queued() const { return queued_; }
  const std::string& peer() const { return peer_; }
  bool needs_full = true;  // the page's picture of the nodes is not current: send them all
  uint64_t skipped = 0;    // messages it missed while too far behind
  // Where the page looks when not at the live run's present: every page of a replay, and a
  // page of a live run that looks back.
  std::unique_ptr<Cursor> cursor;

 private:
  // Said with the next line about this page, then forgotten.
  std::string unlogged_note() {
    if (unlogged_ == 0) return "";
    std::string note = " (" + std::to_string(unlogged_) + " refused message" + (unlogged_ == 1 ? "" : "s") +
                       " before this not logged)";
    unlogged_ = 0;
    return note;
  }

  void on_accept(beast::error_code ec) {
    if (ec) {
      log_line("page at %s failed its WebSocket handshake: %s", peer_.c_str(), ec.message().c_str());
      return;
    }
    open_ = true;
    server_->pages.push_back(weak_from_this());
    log_line("page connected from %s", peer_.c_str());
    server_->send_hello(shared_from_this());
    do_read();
  }

  void do_read() { ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this())); }

  void on_read(beast::error_code ec, size_t) {
    if (ec) {
      open_ = false;
      if (ec == websocket::error::message_too_big) {
        log_line("refused a message from page %s: longer than %zu bytes; closed it%s", peer_.c_str(),
                 MAX_PAGE_MESSAGE, unlogged_note().c_str());
      } else {
        log_line("page at %s left%s", peer_.c_str(), unlogged_note().c_str());
      }
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (!ws_.got_text()) {
      refuse(std::nullopt, "commands are JSON text");
    } else {
      server_->handle_page_message(shared_from_this(), text);
    }
    // A page that sends and does not read would have its replies pile up here: its next
    // message waits until what it has been sent has gone out.
    if (queued_ > READ_BOUND) {
      reading_held_ = true;
      return;
    }
    do_read();
  }

  void do_write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()), beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, size_t) {
    if (ec) {
      open_ = false;
      queue_.clear();
      queued_ = 0;
      return;
    }
    queued_ -= queue_.front()->size();
    queue_.pop_front();
    if (!queue_.empty()) do_write();
    if (reading_held_ && queued_ <= READ_BOUND) {
      reading_held_ = false;
      do_read();
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Server::Impl> server_;
  Slot slot_;
  std::string peer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_ = 0;
  bool open_ = false;
  bool reading_held_ = false;  // no read is pending until the queue is back under READ_BOUND
  double credit_ = REFUSAL_BURST;
  Clock::time_point credit_at_ = Clock::now();
  uint64_t unlogged_ = 0;  // refusals the log has not said
};

// One HTTP connection, until it upgrades to a WebSocket or closes.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<Server::Impl> server, Slot slot)
      : stream_(std::move(socket)),
        server_(std::move(server)),
        slot_(std::in_place, std::move(slot)),
        peer_(endpoint_text(stream_.socket())) {}

  void run() { do_read(); }

 private:
  void do_read() {
    parser_.emplace();
    parser_->header_limit(8192);
    // The whole of the headers within the deadline, however slowly they trickle in: a
    // connection that dawdles holds a descriptor that a real request needs.
    stream_.expires_after(HEADER_DEADLINE);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, size_t) {
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout) {
        log_line("refused a request from %s: %s", peer_.c_str(), ec.message().c_str());
      }
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    const auto& req = parser_->get();
    const Access& access = server_->access;
    std::string_view target(req.target().data(), req.target().size());
    std::string path = printable(target_path(target));
    std::string method(req.method_string());
    std::string_view host(req[http::field::host].data(), req[http::field::host].size());

    // Which of two Hosts counts differs from one server and proxy to the next: take neither.
    if (req.count(http::field::host) > 1) {
      log_line("refused %s %s from %s: more than one Host header", printable(method).c_str(), path.c_str(),
               peer_.c_str());
      return respond(http::status::bad_request, "Bad request: more than one Host header.\n", false);
    }
    // A page that another site loads through a name that resolves here (DNS rebinding)
    // names that site in Host.
    if (!host_allowed(access, host)) {
      log_line("refused %s %s from %s: Host \"%s\" is not this bridge", printable(method).c_str(), path.c_str(),
               peer_.c_str(), printable(host).c_str());
      return respond(http::status::forbidden, "Forbidden: this address does not name this bridge.\n", false);
    }
    std::string_view cookie(req[http::field::cookie].data(), req[http::field::cookie].size());
    if (!token_present(access, target, cookie)) {
      log_line("refused %s %s from %s: no valid access token", printable(method).c_str(), path.c_str(),
               peer_.c_str());
      return respond(http::status::forbidden, "Forbidden: open the address with the token that plexa-web printed.\n",
                     false);
    }
    if (websocket::is_upgrade(req)) return upgrade(path);

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      log_line("refused %s %s from %s: only GET and HEAD are served", printable(method).c_str(), path.c_str(),
               peer_.c_str());
      return respond(http::status::method_not_allowed, "Method not allowed.\n", req.keep_alive());
    }
    std::string_view name = target_path(target);
    if (name == "/") name = "/index.html";
    auto file = server_->files.find(name);
    if (file == server_->files.end()) {
      return respond(http::status::not_found, "Not found.\n", req.keep_alive());
    }
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
    res->set(http::field::server, "plexa-web");
    res->set(http::field::content_type, file->second.type);
    for (const auto& h : security_headers) res->set(h[0], h[1]);
    // The token came in the address: the cookie carries it to the page's other files and
    // its WebSocket. HttpOnly keeps it from scripts, Strict from other sites' requests.
    if (!access.token.empty() && same_token(access.token, query_value(target, "token"))) {
      res->set(http::field::set_cookie, access.cookie + "=" + access.token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    res->keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      res->content_length(file->second.body.size());
    } else {
      res->body() = file->second.body;
      res->prepare_payload();
    }
    write(std::move(res));
  }

  void upgrade(const std::string& path) {
    const auto& req = parser_->get();
    std::string_view origin(req[http::field::origin].data(), req[http::field::origin].size());
    // A WebSocket is not bound by the same-origin rule: any page the browser shows may
    // open one, and only its Origin tells ours from another site's.
    if (!origin_allowed(server_->access, origin)) {
      log_line("refused a WebSocket from %s: Origin \"%s\" is not this bridge", peer_.c_str(),
               origin.empty() ? "(none)" : printable(origin).c_str());
      return respond(http::status::forbidden, "Forbidden: the page comes from another site.\n", false);
    }
    if (path != "/ws") return respond(http::status::not_found, "Not found.\n", false);
    // Counted from here, not from the handshake's end: handshakes under way count too.
    if (server_->pages_taken >= MAX_PAGES) {
      log_line("refused a WebSocket from %s: %zu pages are open already", peer_.c_str(), server_->pages_taken);
      return respond(http::status::service_unavailable, "Too many pages are open.\n", false);
    }
    stream_.expires_never();  // the WebSocket keeps its own timeouts
    std::make_shared<WsSession>(stream_.release_socket(), server_, peer_, std::move(*slot_))->run(parser_->release());
  }

  void respond(http::status status, const char* text, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
    res->set(http::field::server, "plexa-web");
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    for (const auto& h : security_headers) res->set(h[0], h[1]);
    res->keep_alive(keep_alive);
    res->body() = text;
    res->prepare_payload();
    write(std::move(res));
  }

  void write(std::shared_ptr<http::response<http::string_body>> res) {
    stream_.expires_after(WRITE_TIMEOUT);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) {
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      self->do_read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Server::Impl> server_;
  std::optional<Slot> slot_;  // moves to the WebSocket on an upgrade
  std::string peer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
};

void Server::Impl::do_accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      if (self->accept_failures > 1) {
        log_line("accepting connections again, after %llu failed",
                 static_cast<unsigned long long>(self->accept_failures));
      }
      self->accept_failures = 0;
      if (auto slot = self->admit(s)) {
        std::make_shared<HttpSession>(std::move(s), self, std::move(*slot))->run();
      } else {
        s.close(ec);
      }
      self->do_accept();
      return;
    }
    // Out of descriptors, most likely: accepting again at once would fail at once.
    if (self->accept_failures++ == 0) log_line("could not accept a connection: %s", ec.message().c_str());
    self->accept_pause.expires_after(ACCEPT_RETRY);
    self->accept_pause.async_wait([self](beast::error_code e) {
      if (!e) self->do_accept();
    });
  });
}

// A connection is taken while its address, and the bridge, are below their caps; each
// refusal is logged once, until the address (or the bridge) is back below its cap.
std::optional<Slot> Server::Impl::admit(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return std::nullopt;  // gone already
  std::string address = ep.address().to_string();
  if (connections >= max_connections) {
    if (!refusing) {
      log_line("refusing connections: %zu are open, the most this bridge takes", connections);
      refusing = true;
    }
    return std::nullopt;
  }
  Peer& peer = peers[address];
  if (peer.open >= MAX_PER_PEER) {
    if (!peer.refused) {
      log_line("refusing connections from %s: %zu are open from there, the most one address may have",
               address.c_str(), peer.open);
      peer.refused = true;
    }
    return std::nullopt;
  }
  peer.open++;
  connections++;
  return Slot(this, std::move(address));
}

void Server::Impl::release(const std::string& address) {
  connections--;
  if (connections < max_connections - max_connections / 4) refusing = false;
  auto it = peers.find(address);
  if (it != peers.end() && --it->second.open == 0) peers.erase(it);
}

void Server::Impl::schedule_tick() {
  timer.expires_after(BATCH_INTERVAL);
  timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    self->on_tick();
    self->schedule_tick();
  });
}

std::string Server::Impl::encode_state(const Batch& b, const std::vector<std::pair<uint16_t, NodeView>>& nodes,
                                       bool full) {
  return encode_page_state(b, nodes, full, Rates{rate, mps});
}

// Where the nodes stand and the links between them: the file's, with this run's changes.
// A page without positions shows the tile grid.
std::shared_ptr<const std::string> Server::Impl::topology_message() {
  json placed = json::array();
  for (const auto& p : positions) {
    placed.push_back(p.node);
    placed.push_back(p.x);
    placed.push_back(p.y);
  }
  plexa::Links now = run.file_links();
  for (const LinkChange& c : run.link_changes()) now[{c.from, c.to}] = c.prob;
  json links = json::array();
  for (const auto& [ends, prob] : now) {
    links.push_back(ends.first);
    links.push_back(ends.second);
    links.push_back(prob);
  }
  return std::make_shared<const std::string>(
      dump(json{{"type", "topology"}, {"positions", std::move(placed)}, {"links", std::move(links)}}));
}

static json link_message(const LinkChange& c) {
  return json{{"type", "link"}, {"from", c.from}, {"to", c.to}, {"prob", c.prob}};
}

// What the page's slider spans and where it came from: the recording, with the line its
// reading stopped at, or the live run's history and its bound.
std::shared_ptr<const std::string> Server::Impl::history_message() {
  json j = {{"type", "history"}, {"budget", run.history().budget()}};
  if (!replay) {
    j["mode"] = "live";
  } else {
    j["mode"] = "replay";
    j["file"] = replay->file;
    j["records"] = replay->records;
    j["events"] = replay->history->end();
    j["memory"] = replay->history->memory();
    if (replay->problem) j["problem"] = {{"line", replay->problem->line}, {"what", replay->problem->what}};
    if (replay->note) j["note"] = *replay->note;
  }
  return std::make_shared<const std::string>(dump(j));
}

void Server::Impl::send_hello(const std::shared_ptr<WsSession>& page) {
  if (!positions.empty() || !run.file_links().empty() || links_changed) page->send(topology_message());
  page->send(history_message());
  if (replay) {
    // Each page plays the recording on its own, from its start, paused.
    page->cursor = std::make_unique<Cursor>(replay->history, 1, replay->node_count);
    page->cursor->set_speed(gate.speed(), Clock::now());
    tell_cursor(page, page->cursor->seek(replay->history->first_time()));
    page->needs_full = false;
    return;
  }
  Batch b = last;
  b.log.clear();
  page->send(std::make_shared<const std::string>(encode_state(b, run.snapshot(), true)));
  page->needs_full = false;
}

void Server::Impl::tell_cursor(const std::shared_ptr<WsSession>& page, const Batch& b) {
  Batch told = b;
  if (!replay) {
    // A page that looks back at a live run steers its present: the run's own figures.
    told.status = last.status;
    told.speed = last.speed;
  }
  page->send(std::make_shared<const std::string>(
      encode_page_state(told, told.changed, told.reset, replay ? page->cursor->rates(Clock::now()) : Rates{rate, mps})));
}

// A replay's tick: every page that plays moves on, unless what it was sent is still waiting
// for it (it then plays on once it has caught up).
void Server::Impl::tick_replay(Clock::time_point now) {
  std::erase_if(pages, [](const std::weak_ptr<WsSession>& w) {
    auto p = w.lock();
    return !p || !p->open();
  });
  for (auto& w : pages) {
    auto p = w.lock();
    if (!p->cursor || !p->cursor->playing() || p->queued() > READ_BOUND) continue;
    tell_cursor(p, p->cursor->tick(now));
  }
}

void Server::Impl::on_tick() {
  auto now = Clock::now();
  if (replay) return tick_replay(now);
  Batch b = run.take_batch();
  std::erase_if(pages, [](const std::weak_ptr<WsSession>& w) {
    auto p = w.lock();
    return !p || !p->open();
  });
  if (b.run != last_run) {
    samples.clear();
    last_run = b.run;
    // The new run's simulator read the connectivity file anew: so do the pages, whatever a
    // page changed in the last run.
    std::shared_ptr<const std::string> links;
    if (links_changed) links = topology_message();
    links_changed = false;
    for (auto& w : pages) {
      auto p = w.lock();
      p->needs_full = true;
      p->cursor.reset();  // what it looked back at is gone with its run
      if (links) p->send(links);
    }
  }
  // Every page draws a changed link anew, a page that fell behind too: a change is rare,
  // small, and never said again.
  for (const LinkChange& c : b.links) {
    links_changed = true;
    auto change = std::make_shared<const std::string>(dump(link_message(c)));
    for (auto& w : pages) w.lock()->send(change);
  }
  samples.push_back({now, b.time, b.messages});
  while (samples.size() > 2 && now - samples[1].wall >= 1s) samples.pop_front();
  const Sample& first = samples.front();
  double wall = std::chrono::duration<double>(now - first.wall).count();
  if (wall > 0.2) {
    rate = static_cast<double>(b.time - first.time) / TICKS_PER_SECOND / wall;
    mps = static_cast<double>(b.messages - first.messages) / wall;
  }

  bool news = !b.log.empty() || b.dropped > 0 || !b.changed.empty() || !b.packets.empty() || b.status != last.status ||
              b.node_count != last.node_count || b.run != last.run || now - last_sent >= IDLE_INTERVAL;
  last.run = b.run;
  last.status = b.status;
  last.node_count = b.node_count;
  last.time = b.time;
  last.messages = b.messages;
  last.speed = b.speed;
  last.shown = b.shown;
  last.history = b.history;
  if (!news || pages.empty()) return;
  last_sent = now;

  std::shared_ptr<const std::string> common, full, present;
  for (auto& w : pages) {
    auto p = w.lock();
    if (p->cursor) {
      // It looks back: it hears only how the present goes on, for its figures and its slider.
      if (!present) {
        present = std::make_shared<const std::string>(
            dump(json{{"type", "present"}, {"run", b.run}, {"status", status_name(b.status)}, {"time", b.time},
                      {"nodes", b.node_count}, {"messages", b.messages}, {"rate", rate}, {"mps", std::lround(mps)},
                      {"speed", b.speed},
                      {"history", json::array({b.history.first_time, b.history.last_time, b.history.first,
                                               b.history.end, b.history.dropped})}}));
      }
      if (p->queued() <= MAX_QUEUED) p->send(present);
      continue;
    }
    if (p->queued() > MAX_QUEUED) {
      // This page cannot keep up: it misses these lines and gets every node anew later.
      p->skipped += b.log.size() + b.dropped;
      p->needs_full = true;
      continue;
    }
    if (p->skipped > 0) {
      p->send(json{{"type", "skipped"}, {"count", p->skipped}});
      p->skipped = 0;
    }
    if (p->needs_full) {
      if (!full) full = std::make_shared<const std::string>(encode_state(b, run.snapshot(), true));
      p->send(full);
      p->needs_full = false;
    } else {
      if (!common) common = std::make_shared<const std::string>(encode_state(b, b.changed, false));
      p->send(common);
    }
    // Lines the run state could not keep came after this batch's: said before the next,
    // and with them every node anew, as for a page that fell behind.
    if (b.dropped > 0) {
      p->skipped += b.dropped;
      p->needs_full = true;
    }
  }
}

// Seeks, steps back and the return to the present, for a page of a live run; and every
// move of a replay's page. False, with `error`, when the page cannot go there.
bool Server::Impl::look_back(const std::shared_ptr<WsSession>& page, const PageCommand& c, std::string& error) {
  auto& cursor = page->cursor;
  auto now = Clock::now();
  if (c.kind == PageCommandKind::follow) {
    if (replay) {
      error = "a replay has no present to follow";
      return false;
    }
    if (!cursor) return true;
    // Up to the events the last batch told of, and the batches go on from there: what the page
    // missed since the events it still holds, or else the whole picture.
    auto history = run.history().freeze();
    Cursor present(history, last.run, last.node_count);
    bool caught_up = c.from && *c.from >= history->first() && *c.from <= last.shown &&
                     last.shown - *c.from <= MAX_CATCH_UP;
    Batch b = caught_up ? present.catch_up(*c.from, last.shown, last.time) : present.seek_index(last.shown, last.time);
    cursor.reset();
    b.status = last.status;
    b.speed = last.speed;
    page->send(std::make_shared<const std::string>(encode_page_state(b, b.changed, true, Rates{rate, mps})));
    page->needs_full = false;
    return true;
  }
  if (!cursor) {
    std::shared_ptr<const Frozen> history = run.history().freeze();
    if (history->empty()) {
      error = "nothing to look back at yet";
      return false;
    }
    // From the present: the events the page has been told of.
    cursor = std::make_unique<Cursor>(std::move(history), last.run, last.node_count);
    if (c.kind != PageCommandKind::seek) (void)cursor->seek_index(last.shown, last.time);
  } else if (!replay && c.kind == PageCommandKind::seek) {
    // A live history has moved on since this page last looked: seek in what it holds now.
    cursor = std::make_unique<Cursor>(run.history().freeze(), last.run, last.node_count);
  }
  if (c.kind == PageCommandKind::seek) {
    auto set_of = [](const std::optional<std::vector<uint16_t>>& nodes) {
      std::vector<bool> set;
      if (!nodes) return set;
      set.resize(PAGE_NODE_LIMIT);
      for (uint16_t n : *nodes) set[n] = true;
      return set;
    };
    cursor->set_filter(set_of(c.log_nodes), set_of(c.radio_nodes));
  }
  switch (c.kind) {
    case PageCommandKind::seek:
      tell_cursor(page, c.at ? cursor->seek_index(*c.at, c.time) : cursor->seek(c.time));
      return true;
    case PageCommandKind::back_message:
      tell_cursor(page, cursor->back_message());
      return true;
    case PageCommandKind::back_second:
      tell_cursor(page, cursor->back_second());
      return true;
    case PageCommandKind::step_message:
    case PageCommandKind::step_second:
      if (cursor->playing()) {
        error = "pause the replay before stepping it";
        return false;
      }
      tell_cursor(page, c.kind == PageCommandKind::step_message ? cursor->step_message() : cursor->step_second());
      return true;
    case PageCommandKind::pause:
      cursor->pause();
      tell_cursor(page, cursor->state());
      return true;
    case PageCommandKind::resume:
      cursor->play(now);
      tell_cursor(page, cursor->state());
      return true;
    case PageCommandKind::speed:
      cursor->set_speed(c.speed, now);
      tell_cursor(page, cursor->state());
      return true;
    default:
      error = "a replay has no simulator to steer";
      return false;
  }
}

void Server::Impl::handle_page_message(const std::shared_ptr<WsSession>& page, std::string_view text) {
  ParsedCommand parsed = parse_page_command(text);
  if (!parsed.command) return page->refuse(parsed.id, parsed.error);
  const PageCommand& c = *parsed.command;
  // Seeks move the page, never the run: in a live run the other controls steer the present.
  bool moves_page = c.kind == PageCommandKind::seek || c.kind == PageCommandKind::back_message ||
                    c.kind == PageCommandKind::back_second || c.kind == PageCommandKind::follow;
  if (replay || moves_page) {
    std::string error;
    if (!look_back(page, c, error)) return page->refuse(c.id, error);
    page->send(reply_ok(c.id));
    return;
  }
  if (Steered steered = steer_bridge(c, gate, run); steered.handled) {
    if (!steered.error.empty()) return page->refuse(c.id, steered.error);
    page->send(reply_ok(c.id));
    return;
  }
  std::weak_ptr<WsSession> weak = page;
  auto id = c.id;
  bool queued = link->send(c, [&io = io, weak, id](const std::string& error) {
    asio::post(io, [weak, id, error] {
      auto p = weak.lock();
      if (!p) return;
      if (error.empty()) {
        p->send(reply_ok(id));
      } else {
        p->refuse(id, error);
      }
    });
  });
  if (!queued) page->refuse(id, "too many commands are waiting for the simulator");
}

Server::Server(asio::io_context& io, const Access& access, PageFiles files, RunState& run, PauseGate& gate,
               SimLink* link, std::vector<plexa::NodePosition> positions, std::shared_ptr<const Replay> replay)
    : impl_(std::make_shared<Impl>(io, access, std::move(files), run, gate, link, std::move(positions),
                                   std::move(replay))) {}

Server::~Server() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
  impl_->timer.cancel();
  impl_->accept_pause.cancel();
}

bool Server::listen(const tcp::endpoint& at, std::string& error) {
  beast::error_code ec;
  auto& a = impl_->acceptor;
  a.open(at.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return true;
  error = ec.message();
  return false;
}

uint16_t Server::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::start() {
  impl_->do_accept();
  impl_->schedule_tick();
}

}  // namespace web
