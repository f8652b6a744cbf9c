// Who may use the bridge: Host and Origin against its own addresses, and the token.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <set>

#include "web/access.h"

namespace {

// Exercises the bridge's access rules as a chain: split_listen turns text into a host and port,
// make_access builds an Access from such a pair and two flags, and host_allowed, origin_allowed
// and token_present judge request values against that Access. Tables drive the longer checks, with
// SCOPED_TRACE naming the row that failed. In these tests an Access made with the third argument
// true has no token, and one made with it false has one. same_token is then tested by itself.
TEST(Access, SplitsListenAddresses) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:8585", true, "127.0.0.1", 8585}, {"0.0.0.0:1", true, "0.0.0.0", 1},
      {"[::1]:8585", true, "::1", 8585},          {"localhost:0", true, "localhost", 0},
      {"::1:8585", false, "", 0},                 {"127.0.0.1", false, "", 0},
      {":8585", false, "", 0},                    {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},            {"127.0.0.1:", false, "", 0},
      {"[]:80", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    uint16_t port = 0;
    // 65536 must be refused, not wrapped to 0 in the uint16_t. ::1:8585 is refused because an IPv6
    // host needs brackets to set its colons apart from the port's; [::1]:8585 gives ::1 without
    // them.
    EXPECT_EQ(web::split_listen(c.text, host, port), c.ok);
    // After a refusal nothing is asked of host and port, so a caller must not read them.
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(Access, HostAndOriginMustNameThisBridge) {
  web::Access loop = web::make_access("127.0.0.1", 8585, true, false);
  EXPECT_TRUE(loop.token.empty());
  const struct {
    const char* host;
    bool ok;
  } hosts[] = {
      {"127.0.0.1:8585", true},  {"localhost:8585", true}, {"LocalHost:8585", true}, {"[::1]:8585", true},
      {"127.0.0.1:8586", false}, {"127.0.0.1", false},     {"evil.example:8585", false},
      {"localhost.evil.example:8585", false},             {"", false},             {"127.0.0.1:8585/", false},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    EXPECT_EQ(web::host_allowed(loop, h.host), h.ok);
  }
  const struct {
    const char* origin;
    bool ok;
  } origins[] = {
      {"http://127.0.0.1:8585", true},        {"http://localhost:8585", true},
      {"https://127.0.0.1:8585", false},      {"http://evil.example:8585", false},
      {"http://127.0.0.1:8585.evil.example", false}, {"http://user@127.0.0.1:8585", false},
      {"http://127.0.0.1:8585/page", false},  {"null", false},
      {"", false},                            {"file://", false},
  };
  for (const auto& o : origins) {
    SCOPED_TRACE(o.origin);
    EXPECT_EQ(web::origin_allowed(loop, o.origin), o.ok);
  }
  // Port 80 is what a browser leaves out of Host.
  web::Access eighty = web::make_access("127.0.0.1", 80, true, false);
  EXPECT_TRUE(web::host_allowed(eighty, "127.0.0.1"));
  EXPECT_TRUE(web::origin_allowed(eighty, "http://localhost"));
}

TEST(Access, AnAddressBeyondLoopbackNeedsTheToken) {
  web::Access a = web::make_access("192.0.2.7", 8585, false, false);
  // Fatal on failure, since wrong[63] below would index past a shorter token.
  ASSERT_EQ(a.token.size(), 64u);
  EXPECT_TRUE(web::host_allowed(a, "192.0.2.7:8585"));
  const std::string t = a.token;
  std::string wrong = t;
  // Swaps the last character for one that surely differs, so the wrong token agrees with the right
  // one in its first 63 characters.
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  const std::string cookie = a.cookie + "=" + t;
  const struct {
    std::string target, cookie;
    bool ok;
  } cases[] = {
      {"/", "", false},
      {"/?token=" + t, "", true},
      {"/app.js?x=1&token=" + t + "&y=2", "", true},
      {"/?token=" + wrong, "", false},
      {"/?token=" + t.substr(0, 63), "", false},
      {"/?token=" + t + "0", "", false},
      {"/?tok=" + t, "", false},
      {"/app.js", cookie, true},
      {"/app.js", "a=b; " + cookie + "; c=d", true},
      {"/app.js", a.cookie + "=" + wrong, false},
      {"/app.js", "other-" + cookie, false},
      {"/ws?token=" + wrong, cookie, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " | " + c.cookie);
    // Either place is enough: the /ws row passes on its cookie although its query token is wrong.
    // Names must match whole, so tok= and a cookie prefixed with other- count for nothing, and a
    // token one character short or long fails.
    EXPECT_EQ(web::token_present(a, c.target, c.cookie), c.ok);
  }
  // Two bridges never share a token.
  EXPECT_NE(web::make_access("192.0.2.7", 8585, false, false).token, t);
}

TEST(Access, WildcardAcceptsLoopbackAndTheMachinesName) {
  web::Access a = web::make_access("0.0.0.0", 9000, false, true);
  std::set<std::string> hosts(a.hosts.begin(), a.hosts.end());
  EXPECT_TRUE(hosts.count("127.0.0.1:9000"));
  EXPECT_FALSE(hosts.count("0.0.0.0:9000"));  // no browser reaches a page there
  EXPECT_FALSE(a.token.empty());
  char name[256] = {};
  // The last byte of the zeroed buffer is held back, so a name cut to fit still ends in a null.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  std::string upper(name);
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(web::host_allowed(a, upper + ":9000"));
  EXPECT_FALSE(web::host_allowed(a, upper + ":9001"));
  web::Access six = web::make_access("::", 9000, false, true);
  EXPECT_TRUE(web::host_allowed(six, "[::1]:9000"));
  EXPECT_FALSE(web::host_allowed(six, "[::]:9000"));
}

TEST(Access, SameTokenComparesWholeStrings) {
  EXPECT_TRUE(web::same_token("abc", "abc"));
  EXPECT_FALSE(web::same_token("abc", "abd"));
  EXPECT_FALSE(web::same_token("abc", "ab"));
  EXPECT_FALSE(web::same_token("abc", ""));
  EXPECT_FALSE(web::same_token("", "a"));
  // Every byte counts, wherever it is, and in every bit; and only the whole length matches.
  const std::string t = web::random_token();
  ASSERT_EQ(t.size(), 64u);
  // The copy has its own storage, so equality has to come from the contents.
  EXPECT_TRUE(web::same_token(t, std::string(t)));
  for (size_t i = 0; i < t.size(); i++) {
    for (unsigned bit = 0; bit < 8; bit++) {
      std::string wrong = t;
      // Flips exactly one bit, giving 64 * 8 = 512 wrong tokens that each differ in a single
      // place.
      wrong[i] = static_cast<char>(wrong[i] ^ (1u << bit));
      EXPECT_FALSE(web::same_token(t, wrong)) << "byte " << i << " bit " << bit;
    }
  }
  // Lengths run from 0 to 128. Shorter strings are prefixes of the token and longer ones begin
  // with all of it, so only the length tells them apart.
  for (size_t n = 0; n <= 2 * t.size(); n++) {
    if (n == t.size()) continue;
    std::string other = (t + t).substr(0, n);
    EXPECT_FALSE(web::same_token(t, other)) << "length " << n;
    EXPECT_FALSE(web::same_token(other, t)) << "length " << n;
  }
}

}  // namespace
