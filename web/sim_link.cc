// The event and command links to the simulator, through the client library.
#include "web/sim_link.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "client/plexa/client.h"
#include "web/log.h"

namespace web {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto CONNECT_WAIT = 1000ms;  // each attempt retries this long; then stopping is looked at
constexpr auto RECEIVE_WAIT = 500ms;
constexpr auto HOLD_CHECK = 100ms;     // how often a held event looks whether the simulator is still there
constexpr auto COMMAND_WAIT = 5000ms;
constexpr size_t MAX_WAITING = 256;    // commands queued for the simulator

// While the bridge holds an acknowledgement the simulator sends nothing, so anything
// readable on the connection is its end.
bool peer_gone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

plexa::Result<plexa::Command> to_command(const PageCommand& c) {
  switch (c.kind) {
    case PageCommandKind::turn_on:
      return plexa::turnOn(c.node);
    case PageCommandKind::turn_off:
      return plexa::turnOff(c.node);
    case PageCommandKind::set_adc:
      return plexa::setAdc(c.node, c.port, c.value);
    case PageCommandKind::set_link:
      return plexa::setLink(c.node, c.receiver, c.prob);
    default:
      return plexa::Error{plexa::Errc::invalid, "not a command for the simulator"};
  }
}

constexpr uint32_t FIGURE_INTERVAL_MS = 1000;

// Against plexa, which has no records, the request is a command it does not know: the run
// goes on as it would, and the pages get what they always got.
void ask_for_records(const plexa::EventConnection& events, const plexa::ConnectOptions& options) {
  auto commands = plexa::CommandConnection::connect(options);
  auto asked = commands ? plexa::askForRecords(*commands, events, RECORD_ALL, FIGURE_INTERVAL_MS, COMMAND_WAIT)
                        : plexa::Result<void>(commands.error());
  if (!asked) log_line("no typed records: %s", asked.error().text.c_str());
}

}  // namespace

SimLink::SimLink(RunState& run, PauseGate& gate, std::string host) : run_(run), gate_(gate), host_(std::move(host)) {}

SimLink::~SimLink() { stop(); }

void SimLink::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    stop_read_ = fds[0];
    stop_write_ = fds[1];
  }
  events_ = std::thread([this] { event_loop(); });
  commands_ = std::thread([this] { command_loop(); });
}

void SimLink::stop() {
  {
    std::lock_guard g(lock_);
    if (stopping_ && !events_.joinable() && !commands_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (stop_write_ >= 0) {
    char byte = 1;
    (void)!::write(stop_write_, &byte, 1);  // every blocking call of the library returns
  }
  if (events_.joinable()) events_.join();
  if (commands_.joinable()) commands_.join();
  if (stop_read_ >= 0) ::close(stop_read_);
  if (stop_write_ >= 0) ::close(stop_write_);
  stop_read_ = stop_write_ = -1;
}

bool SimLink::stopping() {
  std::lock_guard g(lock_);
  return stopping_;
}

bool SimLink::send(const PageCommand& command, Done done) {
  {
    std::lock_guard g(lock_);
    if (queue_.size() >= MAX_WAITING) return false;
    queue_.emplace_back(command, std::move(done));
  }
  wake_.notify_all();
  return true;
}

void SimLink::event_loop() {
  plexa::ConnectOptions options;
  options.endpoint.host = host_;
  options.wait = CONNECT_WAIT;
  options.interruptFd = stop_read_;
  while (!stopping()) {
    auto connected = plexa::EventConnection::connect(options, plexa::Ack::held);
    if (!connected) continue;  // nobody there yet; the attempt itself waited
    plexa::EventConnection& events = *connected;
    // Every typed record, at once: a -gui run waits a moment for this request, so none is lost.
    ask_for_records(events, options);
    // A run begins with its first event, or once the connection has stayed open a while
    // without one (a run that forwards nothing): a simulator that is just exiting can still
    // take a connection and close it at once, and that is no run.
    bool begun = false;
    uint64_t run_number = 0;
    auto began = Clock::now();
    auto begin = [&] {
      if (begun) return;
      begun = true;
      // Commands are taken for this run before any page can hear that it began: a page that
      // answers the run's first state at once must not be told that no run is there.
      {
        std::lock_guard g(lock_);
        connected_ = true;
        run_number = ++run_number_;
      }
      run_.begin_run(run_number);
      gate_.restart_pace();
      log_line("run %llu: following the simulator", static_cast<unsigned long long>(run_number));
      began = Clock::now();
    };
    uint64_t messages = 0;
    uint64_t unreadable = 0;
    std::string why = "the simulator went away";
    for (;;) {
      auto got = events.receive(RECEIVE_WAIT);
      if (!got) {
        plexa::Errc code = got.error().code;
        if (code == plexa::Errc::timeout) {
          begin();
          continue;
        }
        // An event the library could not decode came whole and is held like any other: the
        // stream is still in step, so it is let go and the run goes on. Said once a run.
        if (events.holding()) {
          begin();
          if (unreadable++ == 0) {
            log_line("run %llu: let go an event it could not read (%s); any more are counted",
                     static_cast<unsigned long long>(run_number), got.error().text.c_str());
          }
          if (!events.acknowledge()) break;
          continue;
        }
        why = code == plexa::Errc::interrupted ? "the bridge is stopping" : got.error().text;
        break;
      }
      begin();
      const plexa::Event& e = *got;
      // The simulator waits for this byte: when nothing holds it, it goes at once and the
      // rest of the work overlaps the simulator's next step.
      if (std::holds_alternative<plexa::DebugText>(e.payload)) messages++;
      bool acked = gate_.wait_to_ack(e.header.time, 0ms);
      if (acked && !events.acknowledge()) break;
      // An event held by a pause is on the pages at once: it is what the run stands at. One
      // held by the pace goes to them when its time comes, or the pages would run a message
      // ahead of the pace.
      bool shown = acked || gate_.paused();
      if (shown) run_.on_event(e);
      if (acked) continue;
      bool gone = false;
      while (!gate_.wait_to_ack(e.header.time, HOLD_CHECK)) {
        if (!shown && gate_.paused()) {
          run_.on_event(e);
          shown = true;
        }
        if (stopping()) why = "the bridge is stopping";
        if (stopping() || peer_gone(events.fd())) {
          gone = true;
          break;
        }
      }
      if (!shown) run_.on_event(e);
      if (gone || !events.acknowledge()) break;
    }
    if (!begun) continue;
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    {
      std::lock_guard g(lock_);
      connected_ = false;
    }
    run_.end_run();
    std::string unread;
    if (unreadable > 0) unread = "; " + std::to_string(unreadable) + (unreadable == 1 ? " event" : " events") + " not read";
    log_line("run %llu ended: %s; %llu messages in %.3f s (%.0f per second)%s",
             static_cast<unsigned long long>(run_number), why.c_str(), static_cast<unsigned long long>(messages),
             seconds, seconds > 0 ? static_cast<double>(messages) / seconds : 0.0, unread.c_str());
  }
}

void SimLink::command_loop() {
  plexa::ConnectOptions options;
  options.endpoint.host = host_;
  options.wait = 2000ms;
  options.interruptFd = stop_read_;
  std::optional<plexa::CommandConnection> link;
  uint64_t link_run = 0;
  for (;;) {
    std::pair<PageCommand, Done> next;
    bool following;
    uint64_t run_number;
    {
      std::unique_lock g(lock_);
      wake_.wait(g, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        for (auto& [c, done] : queue_) done("the bridge is stopping");
        queue_.clear();
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      following = connected_;
      run_number = run_number_;
    }
    auto& [page_command, done] = next;
    if (!following) {
      done("no simulation is running");
      continue;
    }
    auto command = to_command(page_command);
    if (!command) {
      done(command.error().text);
      continue;
    }
    // A new run listens on a new command port: the old connection leads nowhere.
    if (link && link_run != run_number) link.reset();
    if (!link) {
      auto made = plexa::CommandConnection::connect(options);
      if (!made) {
        done("cannot reach the simulator's command port: " + made.error().text);
        continue;
      }
      link.emplace(std::move(*made));
      link_run = run_number;
    }
    auto sent = link->send(*command, COMMAND_WAIT);
    if (!sent) {
      link.reset();
      done("the simulator did not take the command: " + sent.error().text);
      continue;
    }
    if (page_command.kind == PageCommandKind::turn_on || page_command.kind == PageCommandKind::turn_off) {
      run_.node_switched(page_command.node, page_command.kind == PageCommandKind::turn_on);
    }
    if (page_command.kind == PageCommandKind::set_link) {
      run_.set_link(run_number, page_command.node, page_command.receiver, page_command.prob);
    }
    done("");
  }
}

}  // namespace web
