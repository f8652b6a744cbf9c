// The client library: payload codecs, checked commands, and the two connections.
// Sockets are non-blocking; every wait is one poll on the socket and the caller's
// interrupt descriptor, bounded by the call's time limit.
#include "client/plexa/client.h"
#include "client/plexa/node_state.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace plexa {

namespace {

using Clock = std::chrono::steady_clock;

// Payload fields are little-endian on every host; each is written and read byte by byte,
// at the offsets of the one record definition.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Least significant byte first: 1000 (0x3e8) is stored as e8 03 00 00.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened to 32 bits before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Writes the fields one by one at the offsets the record has in memory, so any padding between
// them keeps what the buffer held; encodeEvent and encodeCommand therefore hand in a zeroed one.
// getPacket must read the same fields at the same offsets.
void putPacket(uint8_t* p, const ZIR_Msg& m) {
  put16(p + offsetof(ZIR_Msg, addr), m.addr);
  p[offsetof(ZIR_Msg, type)] = m.type;
  p[offsetof(ZIR_Msg, group)] = m.group;
  p[offsetof(ZIR_Msg, length)] = m.length;
  std::memcpy(p + offsetof(ZIR_Msg, data), m.data, DATA_LENGTH);
  put16(p + offsetof(ZIR_Msg, crc), m.crc);
  put16(p + offsetof(ZIR_Msg, strength), m.strength);
  p[offsetof(ZIR_Msg, ack)] = m.ack;
  put16(p + offsetof(ZIR_Msg, time), m.time);
  p[offsetof(ZIR_Msg, sendSecurityMode)] = m.sendSecurityMode;
  p[offsetof(ZIR_Msg, receiveSecurityMode)] = m.receiveSecurityMode;
}

// Does not check how many bytes are there: decodeEvent and decodeCommand compare the payload's
// length with the record's size before they call it.
ZIR_Msg getPacket(const uint8_t* p) {
  ZIR_Msg m{};
  m.addr = get16(p + offsetof(ZIR_Msg, addr));
  m.type = p[offsetof(ZIR_Msg, type)];
  m.group = p[offsetof(ZIR_Msg, group)];
  m.length = p[offsetof(ZIR_Msg, length)];
  std::memcpy(m.data, p + offsetof(ZIR_Msg, data), DATA_LENGTH);
  m.crc = get16(p + offsetof(ZIR_Msg, crc));
  m.strength = get16(p + offsetof(ZIR_Msg, strength));
  m.ack = p[offsetof(ZIR_Msg, ack)];
  m.time = get16(p + offsetof(ZIR_Msg, time));
  m.sendSecurityMode = p[offsetof(ZIR_Msg, sendSecurityMode)];
  m.receiveSecurityMode = p[offsetof(ZIR_Msg, receiveSecurityMode)];
  return m;
}

std::string withErrno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

Error fail(Errc code, std::string text) { return Error{code, std::move(text)}; }

// Waits until `fd` is ready for `events` or the deadline passes; the interrupt
// descriptor, a signal (EINTR) and the deadline each end the wait with their own error.
Result<void> waitFor(int fd, short events, int interruptFd, Clock::time_point deadline, const char* what) {
  // One poll may end before the deadline, since its timeout is capped at INT_MAX ms (about 24
  // days), so the remaining time is worked out anew on each round.
  for (;;) {
    // Rounded up: with 0.4 ms left the poll sleeps 1 ms instead of spinning with a timeout of 0. A
    // deadline already past still gets one poll of 0 ms, so a descriptor that is ready wins over
    // the timeout.
    auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
    pollfd fds[2] = {{fd, events, 0}, {interruptFd, POLLIN, 0}};
    // A negative interruptFd means the caller has none, and only the first entry is polled.
    int rc = ::poll(fds, interruptFd >= 0 ? 2 : 1, left > INT_MAX ? INT_MAX : left < 0 ? 0 : static_cast<int>(left));
    if (rc < 0) {
      if (errno == EINTR) return fail(Errc::interrupted, std::string("interrupted while waiting for ") + what);
      return fail(Errc::io, withErrno(std::string("waiting for ") + what, errno));
    }
    // Looked at before the socket: when both are ready, the interrupt wins.
    if (interruptFd >= 0 && fds[1].revents != 0) {
      return fail(Errc::interrupted, std::string("interrupted while waiting for ") + what);
    }
    if (fds[0].revents != 0) return {};  // ready, or failed: the next call says which
    if (rc == 0 && left <= 0) return fail(Errc::timeout, std::string("timed out waiting for ") + what);
  }
}

// Sends all of `data`, waiting while the socket's buffer is full.
Result<void> sendAll(int fd, const uint8_t* data, size_t size, int interruptFd, Clock::time_point deadline,
                     const char* what) {
  size_t sent = 0;
  while (sent < size) {
    // Sending comes first and waiting only when the buffer is full, so a short message normally
    // costs one call. MSG_NOSIGNAL turns a vanished peer into EPIPE; without it SIGPIPE would by
    // default end the caller's process.
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // A signal during a send that does not wait is simply retried; only waitFor reports one as an
    // interruption.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = waitFor(fd, POLLOUT, interruptFd, deadline, what); !w) return w;
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET) {
      return fail(Errc::closed, std::string("the simulator closed the connection while sending ") + what);
    }
    return fail(Errc::io, withErrno(std::string("sending ") + what, errno));
  }
  return {};
}

std::string describe(const Endpoint& endpoint, uint16_t port) {
  // A colon can only come from an IPv6 address, whose brackets keep the port apart: "::1" with
  // port 10585 reads "[::1]:10585".
  bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(port);
}

// Connects once, without blocking longer than the deadline; -1 and errno on failure.
int connectOnce(const addrinfo* ai, int interruptFd, Clock::time_point deadline) {
  // Non-blocking from the start, so that connect returns at once and waitFor can bound the wait;
  // close-on-exec keeps the descriptor out of programs the caller starts.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
    if (errno != EINPROGRESS) {
      // close may overwrite errno, which connectTo reads after the return.
      int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only says that the attempt has ended; SO_ERROR says how, for instance with
    // ECONNREFUSED. When the wait itself fails, by deadline or interrupt, err is still 0 and the
    // caller sees ETIMEDOUT.
    if (!waitFor(fd, POLLOUT, interruptFd, deadline, "the connection") ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
      ::close(fd);
      errno = err != 0 ? err : ETIMEDOUT;
      return -1;
    }
  }
  int one = 1;
  // The acknowledgement is one byte the simulator waits for: it must leave at once.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Tries every address of the host until one accepts, retrying every 50 ms while the
// simulator is not listening yet.
Result<int> connectTo(const ConnectOptions& options, uint16_t port, const char* name) {
  // On success the caller owns the descriptor returned. The address list is looked up once and
  // used for every round, so each way out after the lookup has to free it.
  const std::string where = describe(options.endpoint, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is a port number in digits, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(options.endpoint.host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return fail(Errc::invalid, "cannot resolve " + options.endpoint.host + ": " + ::gai_strerror(rc));
  }
  auto deadline = Clock::now() + options.wait;
  int lastError = ECONNREFUSED;
  for (;;) {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      int fd = connectOnce(ai, options.interruptFd, deadline);
      if (fd >= 0) {
        ::freeaddrinfo(list);
        return fd;
      }
      // Only the last address tried leaves its error, and that one chooses the message after the
      // loop.
      lastError = errno;
    }
    // Checked after a whole round, so even a wait of zero tries each address once.
    if (Clock::now() >= deadline) break;
    // The pause between attempts is a wait on the interrupt descriptor alone.
    auto pause = std::min(deadline, Clock::now() + Millis(50));
    // Success is the unusual outcome here: it means the interrupt descriptor became readable. A
    // timeout, or a signal, just ends the pause and the next round begins. The -1 keeps waitFor
    // from polling the same descriptor twice.
    if (options.interruptFd >= 0) {
      if (auto w = waitFor(options.interruptFd, POLLIN, -1, pause, "the simulator"); w) {
        ::freeaddrinfo(list);
        return fail(Errc::interrupted, "interrupted while waiting for the simulator on " + where);
      }
    } else {
      ::poll(nullptr, 0, static_cast<int>(std::chrono::ceil<Millis>(pause - Clock::now()).count()));
    }
  }
  ::freeaddrinfo(list);
  double waited = std::chrono::duration<double>(options.wait).count();
  char secs[32];
  std::snprintf(secs, sizeof secs, "%g", waited);
  // A refusal means that the host answered and nothing listens on the port, which gets a plainer
  // message than other failures.
  if (lastError == ECONNREFUSED) {
    return fail(Errc::refused, std::string("no simulator listening on the ") + name + " " + where +
                                   " (waited " + secs + " s)");
  }
  return fail(Errc::io, withErrno(std::string("cannot connect to the ") + name + " " + where, lastError));
}

// Takes 64 bits so that the number is judged before it is narrowed: cut to 16 bits, 65536 would
// pass as node 0.
std::optional<Error> badNode(int64_t node) {
  if (node >= 0 && node < ZIRNODES) return std::nullopt;
  return fail(Errc::invalid, "node " + std::to_string(node) + " is out of range: nodes are numbered 0 to " +
                                 std::to_string(ZIRNODES - 1));
}

// The last step of every command builder below: a Command they return has a node in range and a
// time of zero or more. The cast to 16 bits relies on badNode having passed.
Result<Command> checkNode(int64_t node, int64_t time, CommandPayload payload) {
  if (auto e = badNode(node)) return *e;
  if (time < 0) return fail(Errc::invalid, "time " + std::to_string(time) + " is negative");
  return Command{static_cast<uint16_t>(node), time, std::move(payload)};
}

// The address is narrowed here before the node is checked; radioPacket and uartPacket then give
// the same node to checkNode, which refuses one out of range. Fields not set here stay zero.
Result<ZIR_Msg> packet(int64_t node, const std::vector<uint8_t>& data) {
  if (data.size() > static_cast<size_t>(DATA_LENGTH)) {
    return fail(Errc::invalid, "packet of " + std::to_string(data.size()) + " bytes is too long: at most " +
                                   std::to_string(DATA_LENGTH) + " data bytes");
  }
  ZIR_Msg m{};
  m.addr = static_cast<uint16_t>(node);
  m.length = static_cast<uint8_t>(data.size());
  std::memcpy(m.data, data.data(), data.size());
  return m;
}

}  // namespace

const char* errcName(Errc code) {
  // There is no default case, so a compiler that warns about switches can point at a code added
  // without a name; the return after it serves values outside the enumeration.
  switch (code) {
    case Errc::refused: return "refused";
    case Errc::closed: return "closed";
    case Errc::short_message: return "short message";
    case Errc::unknown_type: return "unknown type";
    case Errc::timeout: return "timeout";
    case Errc::interrupted: return "interrupted";
    case Errc::invalid: return "invalid";
    case Errc::io: return "i/o error";
  }
  return "error";
}

// The position of an alternative in Payload is its type number in the message header, so
// reordering the variant changes the protocol.
uint16_t typeOf(const Payload& payload) { return static_cast<uint16_t>(payload.index()); }

// Compares the type with 0, 1, 2 and so on until one matches, then returns that alternative with
// default contents. The constexpr test ends the recursion after the last one, where an unknown
// type gives nullopt.
template <size_t I = 0>
std::optional<Payload> payloadOfTypeFrom(uint16_t type) {
  if constexpr (I < std::variant_size_v<Payload>) {
    if (type == I) return Payload(std::in_place_index<I>);
    return payloadOfTypeFrom<I + 1>(type);
  }
  return std::nullopt;
}

std::optional<Payload> payloadOfType(uint16_t type) { return payloadOfTypeFrom(type); }
// Commands are numbered on from AM_TURNONMOTECOMMAND in the order of the variant: the first
// alternative has that number, the second the next one.
uint16_t typeOf(const CommandPayload& payload) {
  return static_cast<uint16_t>(AM_TURNONMOTECOMMAND + payload.index());
}

Result<Command> turnOn(int64_t node, int64_t time) { return checkNode(node, time, TurnOnMoteCommand{}); }
Result<Command> turnOff(int64_t node, int64_t time) { return checkNode(node, time, TurnOffMoteCommand{}); }

// The data's length is checked before the node and the time, so with several mistakes that one is
// reported.
Result<Command> radioPacket(int64_t node, const std::vector<uint8_t>& data, int64_t time) {
  auto m = packet(node, data);
  if (!m) return m.error();
  return checkNode(node, time, RadioMsgSendCommand{*m});
}

Result<Command> uartPacket(int64_t node, const std::vector<uint8_t>& data, int64_t time) {
  auto m = packet(node, data);
  if (!m) return m.error();
  return checkNode(node, time, UARTMsgSendCommand{*m});
}

// The sender goes into the header as the command's node, the receiver into the payload; both must
// be valid nodes.
Result<Command> setLink(int64_t from, int64_t to, double probability, int64_t time) {
  if (auto e = badNode(to)) return *e;
  // Written as a negation so that NaN, for which every comparison is false, is refused too.
  if (!(probability >= 0.0 && probability <= 1.0)) {
    char text[64];
    std::snprintf(text, sizeof text, "probability %g is outside 0 to 1", probability);
    return fail(Errc::invalid, text);
  }
  // The link probability travels in ten-thousandths: 0.75 becomes 7500. Rounding makes 2/3 into
  // 6667, where a bare cast would give 6666.
  auto scaled = static_cast<uint32_t>(std::lround(probability * 10000.0));
  return checkNode(from, time, SetLinkProbCommand{static_cast<uint16_t>(to), scaled});
}

// Port and value are checked at full width, before the casts could wrap them: port 256 would
// otherwise become port 0.
Result<Command> setAdc(int64_t node, int64_t port, int64_t value, int64_t time) {
  if (port < 0 || port > 255) {
    return fail(Errc::invalid, "ADC port " + std::to_string(port) + " is not an 8-bit number (0 to 255)");
  }
  if (value < 0 || value > 65535) {
    return fail(Errc::invalid, "ADC value " + std::to_string(value) + " is not a 16-bit number (0 to 65535)");
  }
  return checkNode(node, time, SetADCPortValueCommand{static_cast<uint8_t>(port), static_cast<uint16_t>(value)});
}

// Type and length are worked out from the payload held, and those in event.header are ignored;
// only its node and time are used. The payload always has the full size of its record, zero where
// nothing is written.
std::vector<uint8_t> encodeEvent(const Event& event) {
  uint16_t type = typeOf(event.payload);
  int size = eventPayloadSize(type);
  std::vector<uint8_t> out(GUI_MSG_HEADER_LENGTH + size, 0);
  encodeGuiMsg(GuiMsg{type, event.header.moteID, event.header.time, static_cast<uint16_t>(size)}, out.data());
  uint8_t* p = out.data() + GUI_MSG_HEADER_LENGTH;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Text longer than the record is cut to one byte less than its size, so the last byte
        // stays zero and ends the string.
        if constexpr (std::is_same_v<T, DebugText>) {
          std::memcpy(p, v.text.data(), std::min(v.text.size(), sizeof(DebugMsgEvent) - 1));
        } else if constexpr (std::is_same_v<T, RadioMsgSentEvent> || std::is_same_v<T, UARTMsgSentEvent>) {
          putPacket(p, v.message);
        } else if constexpr (std::is_same_v<T, ADCDataReadyEvent>) {
          p[offsetof(ADCDataReadyEvent, port)] = v.port;
          put16(p + offsetof(ADCDataReadyEvent, data), v.data);
        } else {
          // Takes every alternative not named above, which must have numMotes: a new event type
          // without that field fails to compile until it gets a branch.
          put32(p + offsetof(PlexaInitEvent, numMotes), static_cast<uint32_t>(v.numMotes));
        }
      },
      event.payload);
  return out;
}

std::vector<uint8_t> encodeCommand(const Command& command) {
  uint16_t type = typeOf(command.payload);
  int size = commandPayloadSize(type);
  std::vector<uint8_t> out(GUI_MSG_HEADER_LENGTH + size, 0);
  encodeGuiMsg(GuiMsg{type, command.mote, command.time, static_cast<uint16_t>(size)}, out.data());
  uint8_t* p = out.data() + GUI_MSG_HEADER_LENGTH;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Turning a node on or off matches no branch, as there is nothing to write. A new command
        // with fields needs a branch of its own, or its payload goes out as zeros without a
        // compile error.
        if constexpr (std::is_same_v<T, RadioMsgSendCommand> || std::is_same_v<T, UARTMsgSendCommand>) {
          putPacket(p, v.message);
        } else if constexpr (std::is_same_v<T, SetLinkProbCommand>) {
          put16(p + offsetof(SetLinkProbCommand, moteReceiver), v.moteReceiver);
          put32(p + offsetof(SetLinkProbCommand, scaledProb), v.scaledProb);
        } else if constexpr (std::is_same_v<T, SetADCPortValueCommand>) {
          p[offsetof(SetADCPortValueCommand, port)] = v.port;
          put16(p + offsetof(SetADCPortValueCommand, value), v.value);
        }
      },
      command.payload);
  return out;
}

namespace {

// The header, once the whole message is known to be there.
Result<GuiMsg> wholeMessage(const uint8_t* data, size_t size, const char* what) {
  // Two checks in this order: the header must be complete before its length field can be read, and
  // that length must fit before a decoder touches the payload. Bytes after the message are allowed
  // and ignored.
  if (size < static_cast<size_t>(GUI_MSG_HEADER_LENGTH)) {
    return fail(Errc::short_message, std::string(what) + " of " + std::to_string(size) + " bytes: the header alone has 14");
  }
  GuiMsg h = decodeGuiMsg(data);
  if (size < GUI_MSG_HEADER_LENGTH + size_t{h.payLoadLen}) {
    return fail(Errc::short_message, std::string(what) + " cut short: " + std::to_string(size) + " of " +
                                         std::to_string(GUI_MSG_HEADER_LENGTH + h.payLoadLen) + " bytes");
  }
  return h;
}

Error shortPayload(const char* what, const GuiMsg& h, int need) {
  return fail(Errc::short_message, std::string(what) + " with a payload of " + std::to_string(h.payLoadLen) +
                                       " bytes; its record has " + std::to_string(need));
}

}  // namespace

Result<Event> decodeEvent(const uint8_t* data, size_t size) {
  auto h = wholeMessage(data, size, "event");
  if (!h) return h.error();
  const uint8_t* p = data + GUI_MSG_HEADER_LENGTH;
  int need = eventPayloadSize(h->msgType);
  // A negative size marks a type that has no event record.
  if (need < 0) {
    return fail(Errc::unknown_type, "event of unknown type " + std::to_string(h->msgType) + " (node " +
                                        std::to_string(h->moteID) + ", " + std::to_string(h->payLoadLen) +
                                        " payload bytes)");
  }
  // The debug text is read up to its NUL, wherever the payload ends.
  if (h->msgType == AM_DEBUGMSGEVENT) {
    // The search stops at the payload's end, so text without a NUL is taken whole: 'h' 'i' 0 0
    // gives "hi", and an empty payload gives empty text.
    const void* nul = std::memchr(p, 0, h->payLoadLen);
    size_t len = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : h->payLoadLen;
    return Event{*h, DebugText{std::string(reinterpret_cast<const char*>(p), len)}};
  }
  // Comes after the debug text, which may be shorter than its record. A payload longer than the
  // record passes, and the rest of it is not read.
  if (h->payLoadLen < need) {
    return shortPayload((std::string(eventTypeName(h->msgType)) + " event").c_str(), *h, need);
  }
  switch (h->msgType) {
    case AM_RADIOMSGSENTEVENT: return Event{*h, RadioMsgSentEvent{getPacket(p)}};
    case AM_UARTMSGSENTEVENT: return Event{*h, UARTMsgSentEvent{getPacket(p)}};
    case AM_ADCDATAREADYEVENT:
      return Event{*h, ADCDataReadyEvent{p[offsetof(ADCDataReadyEvent, port)], get16(p + offsetof(ADCDataReadyEvent, data))}};
    // Every other type that eventPayloadSize knows is decoded as the init event, so a new event
    // type needs its own case.
    default:
      return Event{*h, PlexaInitEvent{static_cast<int32_t>(get32(p + offsetof(PlexaInitEvent, numMotes)))}};
  }
}

Result<Command> decodeCommand(const uint8_t* data, size_t size) {
  auto h = wholeMessage(data, size, "command");
  if (!h) return h.error();
  const uint8_t* p = data + GUI_MSG_HEADER_LENGTH;
  int need = commandPayloadSize(h->msgType);
  if (need < 0) return fail(Errc::unknown_type, "command of unknown type " + std::to_string(h->msgType));
  if (h->payLoadLen < need) return shortPayload(("command type " + std::to_string(h->msgType)).c_str(), *h, need);
  // Starts out as the turn-on command, which is why the switch has no case for it. A type given a
  // size but no case would also come out as turn-on.
  Command c{h->moteID, h->time, TurnOnMoteCommand{}};
  switch (h->msgType) {
    case AM_TURNOFFMOTECOMMAND: c.payload = TurnOffMoteCommand{}; break;
    case AM_RADIOMSGSENDCOMMAND: c.payload = RadioMsgSendCommand{getPacket(p)}; break;
    case AM_UARTMSGSENDCOMMAND: c.payload = UARTMsgSendCommand{getPacket(p)}; break;
    case AM_SETLINKPROBCOMMAND:
      c.payload = SetLinkProbCommand{get16(p + offsetof(SetLinkProbCommand, moteReceiver)),
                                     get32(p + offsetof(SetLinkProbCommand, scaledProb))};
      break;
    case AM_SETADCPORTVALUECOMMAND:
      c.payload = SetADCPortValueCommand{p[offsetof(SetADCPortValueCommand, port)],
                                         get16(p + offsetof(SetADCPortValueCommand, value))};
      break;
    default: break;
  }
  return c;
}

std::string quoted(std::string_view text, size_t limit) {
  static const char digits[] = "0123456789abcdef";
  // The limit counts bytes of the input, before escaping. If the first byte left out continues a
  // character, the cut moves back to that character's start: for the bytes 61 c3 a9 and a limit of
  // 2, n drops to 1 and only the 'a' is kept.
  size_t n = std::min(text.size(), limit);
  // Cut between characters, not inside one of UTF-8's.
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) n--;
  std::string out = "\"";
  for (size_t i = 0; i < n; i++) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters;
    // they are copied unchanged, which keeps UTF-8 readable.
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control characters become two hex digits: byte 0x1b is written as \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += digits[c >> 4];
          out += digits[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  // The dots stand outside the closing quote, so a cut text differs from one that itself ends in
  // dots.
  if (n < text.size()) out += "...";
  return out;
}

std::string timeText(int64_t ticks) {
  char buf[64];
  int n = printOtherTime(buf, sizeof buf, ticks);
  return std::string(buf, static_cast<size_t>(n));
}

// Collects the numbers first and decides what they mean once their count is known. "0:0:12.5"
// gives the parts 0, 0, 12 and the fraction 50000000; at 0.25 microseconds a tick that is
// 48,000,000 + 2,000,000 = 50,000,000 ticks, the same as for "12.5".
Result<int64_t> parseTime(std::string_view text) {
  auto bad = [&](const char* why) {
    return fail(Errc::invalid, "bad time " + quoted(text) + ": " + why);
  };
  // Up to three whole numbers separated by ':', the last one with an optional fraction.
  int64_t parts[3] = {0, 0, 0};
  int count = 0;
  size_t i = 0;
  int64_t fraction = 0;  // hundred-millionths
  for (;;) {
    // Reached with three numbers read only after another ':', so "1:2:3:4" ends here.
    if (count == 3) return bad("give seconds (12.5) or hours:minutes:seconds (0:0:12.50000000)");
    size_t start = i;
    int64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before the multiplication, so that v * 10 plus a digit up to 9 cannot overflow.
      if (v > (INT64_MAX - 9) / 10) return bad("too large");
      v = v * 10 + (text[i++] - '0');
    }
    // No digit where a number must begin: this catches empty text, a sign, a leading space, "1::2"
    // and a colon at the end.
    if (i == start) return bad("give seconds (12.5) or hours:minutes:seconds (0:0:12.50000000)");
    parts[count++] = v;
    if (i < text.size() && text[i] == ':') {
      i++;
      continue;
    }
    if (i < text.size() && text[i] == '.') {
      size_t digits = 0;
      for (i++; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
        if (digits == 8) return bad("more than 8 digits after the point");
        fraction = fraction * 10 + (text[i] - '0');
      }
      if (digits == 0) return bad("no digits after the point");
      // Scales what was given to eight digits: ".5" becomes 50000000 and ".05" becomes 5000000.
      for (; digits < 8; digits++) fraction *= 10;
    }
    // Anything left over is an error, which also keeps the fraction on the last number: "1:2.5:3"
    // stops here.
    if (i != text.size()) return bad("give seconds (12.5) or hours:minutes:seconds (0:0:12.50000000)");
    break;
  }
  // Two numbers could be hours and minutes or minutes and seconds, so neither is assumed.
  if (count == 2) return bad("give seconds (12.5) or hours:minutes:seconds (0:0:12.50000000)");
  int64_t seconds = parts[0];
  if (count == 3) {
    // The limit of 60 holds only in the three-part form; a lone number of seconds such as "90" is
    // fine.
    if (parts[1] >= 60 || parts[2] >= 60) return bad("minutes and seconds must be below 60");
    // Keeps the arithmetic on the next line from overflowing. At the highest hour let through,
    // 596523, minutes and seconds can still pass the 32-bit limit, which the check after this
    // block catches.
    if (parts[0] > INT32_MAX / 3600) return bad("too large");
    seconds = (parts[0] * 60 + parts[1]) * 60 + parts[2];
  }
  // The time text holds seconds as a 32-bit number; later times would not read back.
  if (seconds > INT32_MAX) return bad("too large");
  // One tick is 25 hundred-millionths of a second: ".00000050" is 2 ticks, while ".00000030" falls
  // between two ticks and is refused rather than rounded.
  if (fraction % 25 != 0) return bad("not a whole number of ticks (0.00000025 s each)");
  return seconds * TICKS_PER_SECOND + fraction / 25;
}

// Takes over the descriptor. The buffer holds a header and the longest payload a 16-bit length can
// state, so any message fits and receive() never asks recv for zero bytes, whose answer of 0 would
// look like a closed connection.
EventConnection::EventConnection(int fd, Ack ack, int interruptFd)
    : fd_(fd), ack_(ack), interruptFd_(interruptFd), buf_(GUI_MSG_HEADER_LENGTH + 65535) {}

// The source is left with descriptor -1, so only the new object closes the socket, and receive()
// on the source fails before it touches the buffer that was moved away.
EventConnection::EventConnection(EventConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ack_(other.ack_),
      interruptFd_(other.interruptFd_),
      holding_(std::exchange(other.holding_, false)),
      received_(other.received_),
      buf_(std::move(other.buf_)),
      have_(std::exchange(other.have_, 0)) {}

EventConnection& EventConnection::operator=(EventConnection&& other) noexcept {
  // Without this test, assigning a connection to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    ack_ = other.ack_;
    interruptFd_ = other.interruptFd_;
    holding_ = std::exchange(other.holding_, false);
    received_ = other.received_;
    buf_ = std::move(other.buf_);
    have_ = std::exchange(other.have_, 0);
  }
  return *this;
}

EventConnection::~EventConnection() { close(); }

// Can be called repeatedly: the -1 stops a second close from hitting a descriptor number that has
// since been reused.
void EventConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  holding_ = false;
}

Result<EventConnection> EventConnection::connect(const ConnectOptions& options, Ack ack) {
  auto fd = connectTo(options, options.endpoint.eventPort, "event port");
  if (!fd) return fd.error();
  return EventConnection(*fd, ack, options.interruptFd);
}

// Returns one event per call. Bytes of an incomplete message stay in buf_, counted by have_, when
// the wait times out or is interrupted, so a later call carries on where this one stopped.
Result<Event> EventConnection::receive(Millis limit) {
  if (fd_ < 0) return fail(Errc::invalid, "the event connection is closed");
  if (holding_) return fail(Errc::invalid, "an acknowledgement is held: acknowledge() before the next receive()");
  auto deadline = Clock::now() + limit;
  // First only the header is needed; once it is there, its length field gives the size of the
  // whole message.
  size_t need = GUI_MSG_HEADER_LENGTH;
  for (;;) {
    if (have_ >= static_cast<size_t>(GUI_MSG_HEADER_LENGTH)) {
      need = GUI_MSG_HEADER_LENGTH + size_t{decodeGuiMsg(buf_.data()).payLoadLen};
      if (have_ >= need) break;
    }
    // The simulator sends nothing past one event before its acknowledgement, so an event
    // is usually not there yet when it is asked for: waiting first saves a read that
    // would find nothing, and reading what is there then takes one call.
    if (auto w = waitFor(fd_, POLLIN, interruptFd_, deadline, "an event"); !w) return w.error();
    ssize_t n = ::recv(fd_, buf_.data() + have_, buf_.size() - have_, 0);
    if (n > 0) {
      have_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == 0 || errno == ECONNRESET) {
      // An end between messages is an ordinary close; with part of a message in the buffer it is
      // reported as a short message.
      if (have_ == 0) {
        return fail(Errc::closed, received_ > 0 ? "the simulator closed the event connection"
                                                : "the simulator closed the event connection before the first "
                                                  "event (it takes at most 4 front ends on each port)");
      }
      return fail(Errc::short_message, "the event connection ended inside a message, after " +
                                           std::to_string(have_) + " of " + std::to_string(need) + " bytes");
    }
    return fail(Errc::io, withErrno("reading an event", errno));
  }
  // A message that does not decode is still removed from the buffer and acknowledged like any
  // other. Its error is returned below, and the next call starts at the next message.
  Result<Event> event = decodeEvent(buf_.data(), need);
  // Reduced before the move, because have_ is then the number of bytes that follow this message
  // and have to go to the front.
  have_ -= need;
  std::memmove(buf_.data(), buf_.data() + need, have_);
  received_++;
  holding_ = true;
  // An acknowledgement that cannot be sent means the simulator has gone; the next
  // receive() reports that, and this event stands.
  if (ack_ == Ack::automatic) (void)sendAck(Millis(10000));
  return event;
}

// For callers that did not choose automatic acknowledgement; after an automatic one nothing is
// held and this returns an error.
Result<void> EventConnection::acknowledge() {
  if (fd_ < 0) return fail(Errc::invalid, "the event connection is closed");
  if (!holding_) return fail(Errc::invalid, "no acknowledgement is held");
  return sendAck(Millis(10000));
}

Result<void> EventConnection::sendAck(Millis limit) {
  static const uint8_t ack = 1;
  // Cleared before the send, so a failed acknowledgement is not held any longer: receive() can run
  // again and report what became of the connection.
  holding_ = false;
  return sendAll(fd_, &ack, 1, interruptFd_, Clock::now() + limit, "an acknowledgement");
}

CommandConnection::CommandConnection(CommandConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), interruptFd_(other.interruptFd_),
      pending_(std::exchange(other.pending_, 0)) {}

CommandConnection& CommandConnection::operator=(CommandConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    interruptFd_ = other.interruptFd_;
    // The count of unanswered commands goes with the descriptor, since the answers still to come
    // arrive on that socket.
    pending_ = std::exchange(other.pending_, 0);
  }
  return *this;
}

CommandConnection::~CommandConnection() { close(); }

void CommandConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_ = 0;
}

Result<CommandConnection> CommandConnection::connect(const ConnectOptions& options) {
  auto fd = connectTo(options, options.endpoint.commandPort, "command port");
  if (!fd) return fd.error();
  return CommandConnection(*fd, options.interruptFd);
}

// A single deadline covers both sending the command and waiting for its answer. A timeout in the
// second part means the command has gone out and is still pending: waitForAcknowledgements() can
// wait on, while calling send() again would issue it twice.
Result<void> CommandConnection::send(const Command& command, Millis limit) {
  if (fd_ < 0) return fail(Errc::invalid, "the command connection is closed");
  auto deadline = Clock::now() + limit;
  std::vector<uint8_t> bytes = encodeCommand(command);
  if (auto s = sendAll(fd_, bytes.data(), bytes.size(), interruptFd_, deadline, "a command"); !s) return s;
  // Counted only once all its bytes are handed over; the wait below then covers this command and
  // any unanswered before it.
  pending_++;
  return readAcknowledgements(deadline);
}

// Succeeds at once when no command is pending.
Result<void> CommandConnection::waitForAcknowledgements(Millis limit) {
  if (fd_ < 0) return fail(Errc::invalid, "the command connection is closed");
  return readAcknowledgements(Clock::now() + limit);
}

// One byte answers each command, in order; those of commands whose wait ran out earlier
// are read first, so every byte is counted against its own command.
Result<void> CommandConnection::readAcknowledgements(Clock::time_point deadline) {
  while (pending_ > 0) {
    uint8_t acks[64];
    // Never asks for more bytes than there are commands waiting, so pending_ cannot drop below
    // zero. If an earlier command timed out, pending_ is 2 after the next send, and two bytes must
    // come before that send succeeds. The bytes' values are not looked at.
    ssize_t n = ::recv(fd_, acks, std::min<size_t>(pending_, sizeof acks), 0);
    if (n > 0) {
      pending_ -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = waitFor(fd_, POLLIN, interruptFd_, deadline, "the acknowledgement of a command"); !w) return w;
      continue;
    }
    if (n == 0 || errno == ECONNRESET) {
      return fail(Errc::closed, "the simulator closed the command connection before acknowledging the command");
    }
    return fail(Errc::io, withErrno("reading the acknowledgement of a command", errno));
  }
  return {};
}

}  // namespace plexa
