// Who may use the bridge: the Host a request must name, the Origin a WebSocket must come
// from, and the access token that a bridge reachable from other machines hands out.
// Pure functions and one record filled at start-up; safe to read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// What the bridge accepts, fixed at start-up.
struct Access {
  uint16_t port = 0;               // the port the bridge listens on
  std::vector<std::string> hosts;  // lower case "name:port" values of Host that name this bridge
  std::string token;               // empty when the bridge listens on loopback only
  std::string cookie;              // name of the cookie that carries the token
};

// "HOST:PORT" as given to --listen; HOST may be "[v6]". False when it does not split.
bool split_listen(std::string_view text, std::string& host, uint16_t& port);

// The hosts a browser may name: loopback names, the listen host, and for a wildcard
// address every local interface address and the machine's name.
Access make_access(std::string_view listen_host, uint16_t port, bool loopback_only, bool wildcard);

bool host_allowed(const Access& access, std::string_view host);      // the Host header
bool origin_allowed(const Access& access, std::string_view origin);  // the Origin header

// True when no token is needed, or when the query's "token" or the cookie carries it.
bool token_present(const Access& access, std::string_view target, std::string_view cookie_header);

// Equal lengths and bytes, in a time that does not depend on where they differ.
bool same_token(std::string_view expected, std::string_view given);

// 32 bytes from the kernel's random source as 64 hex digits; empty if none could be read.
std::string random_token();

std::string_view query_value(std::string_view target, std::string_view key);
std::string_view cookie_value(std::string_view header, std::string_view name);
std::string_view target_path(std::string_view target);  // without the query

}  // namespace web
