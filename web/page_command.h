// What a page may ask of the bridge, and the check that every message from a page passes
// before anything of it goes further. Pure; called on the bridge's network thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/plexa/wire.h"

namespace web {

enum class PageCommandKind {
  turn_on,
  turn_off,
  set_adc,
  set_link,
  pause,
  resume,
  step_message,
  step_second,
  speed,
  seek,          // the page looks at another moment of the history
  back_message,  // back by one event or one simulated second from where the page looks
  back_second,
  follow,        // the page follows the live run again
};

// The pace a page may ask for, in simulated seconds per wall second; 0 is as fast as the
// simulator goes.
inline constexpr double MIN_SPEED = 0.01;
inline constexpr double MAX_SPEED = 10000;

struct PageCommand {
  PageCommandKind kind = PageCommandKind::pause;
  std::optional<int64_t> id;  // echoed in the reply, so a page can match it to its request
  uint16_t node = 0;          // on, off, adc: the node; link: the sending node
  uint16_t receiver = 0;      // link: the receiving node
  uint8_t port = 0;           // adc
  uint16_t value = 0;         // adc
  double prob = 0;            // link: the bit-error probability, 0 to 1
  double speed = 0;           // speed: from MIN_SPEED to MAX_SPEED, or 0
  int64_t time = 0;           // seek: ticks
  std::optional<uint64_t> from;  // follow: the events the page still holds of the live run, by its end
  // seek: the moment as the events shown, when the page knows it; and the nodes whose log
  // lines and radio packets it wants of the time before (every node's when none are named)
  std::optional<uint64_t> at;
  std::optional<std::vector<uint16_t>> log_nodes;
  std::optional<std::vector<uint16_t>> radio_nodes;
};

inline constexpr size_t MAX_SEEK_NODES = 400;  // a list longer than this is no filter worth a seek

// Either the command, or the text of the error to send back (and `id` when it was readable).
struct ParsedCommand {
  std::optional<PageCommand> command;
  std::string error;
  std::optional<int64_t> id;
};

ParsedCommand parse_page_command(std::string_view text);

}  // namespace web
