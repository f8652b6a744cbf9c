// The client library of the simulator's two front-end ports: connect, receive events as
// decoded values and acknowledge them (or hold the acknowledgement), send commands.
// No global state, no thread of its own; every blocking call has a time limit and can be
// interrupted through a descriptor, so a caller may poll both connections itself. A
// connection is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wire.h"  // beside this header, in the source tree and where it is installed

namespace plexa {

enum class Errc {
  refused,        // nobody listened within the time allowed
  closed,         // the simulator closed the connection between two messages
  short_message,  // the connection ended inside a message, or a payload is shorter than its record
  unknown_type,   // a message whose type the protocol does not have on this port
  timeout,        // nothing complete arrived within the time limit
  interrupted,    // a signal, or the interrupt descriptor became readable
  invalid,        // an argument out of range, or a call out of order
  io,             // any other failure of the system
};

struct Error {
  Errc code;
  std::string text;  // one line, without a newline, fit to be shown as it is
};

const char* errcName(Errc code);

// A value or an Error: what every call that can fail returns.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Millis = std::chrono::milliseconds;

// Where the simulator listens. It binds 127.0.0.1 only; the host is a parameter so that
// tests, tunnels and namespaces can use another address.
struct Endpoint {
  std::string host = "127.0.0.1";
  uint16_t commandPort = COMMAND_PORT;
  uint16_t eventPort = EVENT_PORT;
};

struct ConnectOptions {
  Endpoint endpoint;
  Millis wait{10000};    // how long to retry while nobody listens yet
  int interruptFd = -1;  // when readable, every blocking call returns Errc::interrupted
};

// Decoded payloads. The order of Payload's alternatives is the event type number.
struct DebugText {
  std::string text;  // the message up to its NUL, newline included; no node prefix
};
using Payload = std::variant<DebugText, RadioMsgSentEvent, UARTMsgSentEvent, ADCDataReadyEvent, PlexaInitEvent>;

struct Event {
  GuiMsg header;  // as received; payLoadLen is the length that came
  Payload payload;
};

// The order of CommandPayload's alternatives is the command type number minus 5.
using CommandPayload = std::variant<TurnOnMoteCommand, TurnOffMoteCommand, RadioMsgSendCommand,
                                    UARTMsgSendCommand, SetLinkProbCommand, SetADCPortValueCommand>;

struct Command {
  uint16_t mote;
  int64_t time;  // ticks; the simulator raises a past time to its current time
  CommandPayload payload;
};

uint16_t typeOf(const Payload& payload);
uint16_t typeOf(const CommandPayload& payload);
// The payload of an event type, default-made; std::nullopt for a number that is no event type.
std::optional<Payload> payloadOfType(uint16_t type);

// The six commands, checked: a node below ZIRNODES, a probability from 0 to 1, a port of
// 8 and a value of 16 bits, at most DATA_LENGTH packet bytes, a time not below 0.
Result<Command> turnOn(int64_t node, int64_t time = 0);
Result<Command> turnOff(int64_t node, int64_t time = 0);
// A packet addressed to the node, handler type 0, with `data` as its valid bytes.
Result<Command> radioPacket(int64_t node, const std::vector<uint8_t>& data, int64_t time = 0);
Result<Command> uartPacket(int64_t node, const std::vector<uint8_t>& data, int64_t time = 0);
Result<Command> setLink(int64_t from, int64_t to, double probability, int64_t time = 0);
Result<Command> setAdc(int64_t node, int64_t port, int64_t value, int64_t time = 0);

// Whole messages, header and payload. Events are encoded with the payload size the
// simulator sends (a debug text longer than 511 bytes is cut, the rest zero), commands
// with the size of their record; padding bytes are zero.
std::vector<uint8_t> encodeEvent(const Event& event);
std::vector<uint8_t> encodeCommand(const Command& command);
// `size` must cover the whole message; bytes past its payload are not looked at.
Result<Event> decodeEvent(const uint8_t* data, size_t size);
Result<Command> decodeCommand(const uint8_t* data, size_t size);

// Input echoed in a message: in double quotes, with \" \\ \n \t and \xNN for other
// control bytes, cut after `limit` bytes of input with "..." after the closing quote, so
// a line of any length or content stays one short line.
std::string quoted(std::string_view text, size_t limit = 40);

// The time text of a tick count, and its inverse: seconds as a decimal number ("12.5")
// or the time text ("0:0:12.50000000"), a whole number of ticks, not negative.
std::string timeText(int64_t ticks);
Result<int64_t> parseTime(std::string_view text);

enum class Ack {
  automatic,  // each event is acknowledged as soon as it has arrived whole
  held,       // the caller calls acknowledge(); until then the simulation waits
};

// One connection to the event port. Move-only; the destructor closes it.
class EventConnection {
 public:
  // Retries while nobody listens, for at most `options.wait`.
  static Result<EventConnection> connect(const ConnectOptions& options, Ack ack = Ack::automatic);

  EventConnection(EventConnection&& other) noexcept;
  EventConnection& operator=(EventConnection&& other) noexcept;
  EventConnection(const EventConnection&) = delete;
  EventConnection& operator=(const EventConnection&) = delete;
  ~EventConnection();

  // The next event, waiting at most `limit`. Errc::closed means the run is over. With
  // Ack::held, an event that could not be decoded (unknown type, short payload) is held
  // too: the stream stays in step either way. With a limit of 0 it never blocks: a caller
  // that polls fd() itself takes what has come and gets Errc::timeout until the event is
  // whole.
  Result<Event> receive(Millis limit);
  // Sends the held acknowledgement; Errc::invalid when none is held.
  Result<void> acknowledge();
  bool holding() const { return holding_; }
  // Events taken whole so far, decoded or not.
  uint64_t received() const { return received_; }
  int fd() const { return fd_; }  // for poll; readable when an event is on its way
  void close();

 private:
  EventConnection(int fd, Ack ack, int interruptFd);
  Result<void> sendAck(Millis limit);

  int fd_ = -1;
  Ack ack_ = Ack::automatic;
  int interruptFd_ = -1;
  bool holding_ = false;
  uint64_t received_ = 0;
  std::vector<uint8_t> buf_;  // bytes of the message being read
  size_t have_ = 0;           // how many of them have arrived
};

// One connection to the command port. Move-only; the destructor closes it.
class CommandConnection {
 public:
  static Result<CommandConnection> connect(const ConnectOptions& options);

  CommandConnection(CommandConnection&& other) noexcept;
  CommandConnection& operator=(CommandConnection&& other) noexcept;
  CommandConnection(const CommandConnection&) = delete;
  CommandConnection& operator=(const CommandConnection&) = delete;
  ~CommandConnection();

  // Sends the command and waits, at most `limit` in all, for its acknowledgement: the
  // simulator has then applied it (link, ADC) or queued it for its time (the others).
  Result<void> send(const Command& command, Millis limit);
  // After a send whose wait ran out: waits for the acknowledgements still owed.
  Result<void> waitForAcknowledgements(Millis limit);
  size_t unacknowledged() const { return pending_; }
  int fd() const { return fd_; }
  void close();

 private:
  CommandConnection(int fd, int interruptFd) : fd_(fd), interruptFd_(interruptFd) {}
  Result<void> readAcknowledgements(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int interruptFd_ = -1;
  size_t pending_ = 0;  // acknowledgements not read yet
};

}  // namespace plexa
