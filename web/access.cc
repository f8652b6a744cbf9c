// Host, Origin and token checks of the bridge.
#include "web/access.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace web {
namespace {

// Applied both to stored entries and to an incoming Host, so the comparison ignores case. The
// lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result is a view into the caller's text, and is empty when the text is all blanks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a.port, so the port must be set first: "LocalHost" with port 8080 is stored as
// "localhost:8080". A host already listed is skipped, as happens when the interface scan finds a
// loopback address that make_access added before.
void add_host(Access& a, std::string_view host) {
  std::string entry = lower(host) + ":" + std::to_string(a.port);
  if (std::find(a.hosts.begin(), a.hosts.end(), entry) == a.hosts.end()) a.hosts.push_back(std::move(entry));
}

// Every address of this machine's interfaces, as a browser writes it in a URL.
void add_interface_addresses(Access& a) {
  ifaddrs* list = nullptr;
  // On failure the names added so far still stand.
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface that has no address.
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) add_host(a, text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (in6->sin6_scope_id != 0) continue;  // a link-local address needs a zone, which URLs rarely carry
      // Brackets keep the address's own colons apart from the one before the port, as in
      // "[::1]:8080".
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) add_host(a, "[" + std::string(text) + "]");
    }
  }
  freeifaddrs(list);
}

}  // namespace

// The last colon separates host from port, so "[::1]:8080" gives "::1" and 8080. Both outputs are
// written only after every check has passed; on false they keep their old values.
bool split_listen(std::string_view text, std::string& host, uint16_t& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view h = text.substr(0, colon);
  std::string_view p = text.substr(colon + 1);
  if (h.front() == '[') {
    // Fewer than three characters would be "[" or "[]", with no address inside.
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address must be written in brackets
  }
  unsigned value = 0;
  auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), value);
  // from_chars stops at the first character that is not a digit, so "80x" is caught by the end
  // test. The range test must come before the cast to uint16_t, which would turn 65536 into 0.
  // Port 0 passes.
  if (p.empty() || err != std::errc() || end != p.data() + p.size() || value > 65535) return false;
  host = std::string(h);
  port = static_cast<uint16_t>(value);
  return true;
}

Access make_access(std::string_view listen_host, uint16_t port, bool loopback_only, bool wildcard) {
  Access a;
  a.port = port;
  add_host(a, "127.0.0.1");
  add_host(a, "localhost");
  add_host(a, "[::1]");
  std::string h(listen_host);
  // split_listen removed the brackets of an IPv6 host; they go back on to match what a browser
  // sends.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  if (!wildcard) add_host(a, h);
  if (wildcard) {
    add_interface_addresses(a);
    char name[256] = {};
    // gethostname need not terminate a name it cuts, so the last byte of the zeroed buffer is kept
    // out of its reach.
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') add_host(a, name);
  }
  if (!loopback_only) a.token = random_token();
  // Browsers share cookies between ports of one host, so the port in the name keeps two bridges on
  // one machine from overwriting each other's token.
  a.cookie = "plexa-token-" + std::to_string(port);
  return a;
}

bool host_allowed(const Access& access, std::string_view host) {
  std::string h = lower(trim(host));
  if (h.empty()) return false;
  // Without a port a browser means the scheme's default, 80 for http.
  size_t bracket = h.rfind(']');
  size_t colon = h.rfind(':');
  // "localhost" becomes "localhost:80". In "[::1]" the last colon lies inside the brackets, so it
  // is not taken for a port separator and ":80" is added too.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) h += ":80";
  return std::find(access.hosts.begin(), access.hosts.end(), h) != access.hosts.end();
}

bool origin_allowed(const Access& access, std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  origin = trim(origin);
  if (origin.size() <= scheme.size() || lower(origin.substr(0, scheme.size())) != scheme) return false;
  std::string_view rest = origin.substr(scheme.size());
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;  // an Origin is scheme://host[:port]
  return host_allowed(access, rest);
}

bool same_token(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;  // the length is no secret: it is always 64
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); i++) {
    // Differences are gathered with OR over the full length, so one differing bit anywhere leaves
    // diff nonzero.
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  // The compiler may not turn the loop into an early exit: it reads diff only once.
  volatile unsigned char result = diff;
  return result == 0;
}

bool token_present(const Access& access, std::string_view target, std::string_view cookie_header) {
  if (access.token.empty()) return true;
  // Both are compared, so the time taken does not tell which one was tried.
  bool by_query = same_token(access.token, query_value(target, "token"));
  bool by_cookie = same_token(access.token, cookie_value(cookie_header, access.cookie));
  return by_query || by_cookie;
}

std::string random_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: byte 0x3f becomes "3f".
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// The first pair with this key wins: "/ws?a=1&token=ab" gives "ab" for "token". The value is not
// percent-decoded, which hex digits do not need. A missing key and an empty value look the same,
// and the view lives only as long as target.
std::string_view query_value(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Pairs are split at semicolons and trimmed, then cut at the first '=', so a value may itself
// contain '='. The result points into header.
std::string_view cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name) return trim(pair.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

}  // namespace web
