/*
 * Checks the request guard with the bridge on port 5000, then the window tokens. The host, origin
 * and query tests run tables of inputs, each traced by its text so that a failure shows which
 * input broke. The token tests follow one WindowTokens object through issue, lookup, replacement
 * and revocation, so their steps depend on order.
 */
#include "shell/request_guard.hpp"

#include <gtest/gtest.h>

#include <set>

namespace hv::shell {
namespace {

TEST(ShellRequestGuard, HostMustNameTheBridgeExactly) {
  struct Case {
    std::string_view host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true},     {"127.0.0.1", false},
      {"localhost:5000", false},    {"127.0.0.1:50000", false},
      {"127.0.0.1:500", false},     {"127.0.0.1:05000", false},
      {"127.0.0.1:5000 ", false},   {"", false},
      {"evil.example:5000", false}, {"127.0.0.2:5000", false},
      {"[::1]:5000", false},        {"127.0.0.1.evil:5000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(host_allowed(c.host, 5000), c.allowed);
  }
}

TEST(ShellRequestGuard, OriginMustBeTheBridgesOwn) {
  struct Case {
    std::string_view origin;
    bool allowed;
  };
  // An origin is scheme, host and port with no path, so even a trailing slash is refused. Browsers
  // send "null" for an opaque origin.
  const Case cases[] = {
      {"http://127.0.0.1:5000", true},
      {"https://127.0.0.1:5000", false},
      {"http://127.0.0.1:5000/", false},
      {"http://localhost:5000", false},
      {"http://127.0.0.1", false},
      {"null", false},
      {"", false},
      {"http://evil.example", false},
      {"HTTP://127.0.0.1:5000", false},
      {"http://127.0.0.1:5001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin));
    EXPECT_EQ(origin_allowed(c.origin, 5000), c.allowed);
  }
}

TEST(ShellRequestGuard, QueryParameters) {
  struct Case {
    std::string_view target;
    std::optional<std::string> token;
  };
  // An absent parameter gives nullopt, while "?t=" and "?t" both give an empty string. The
  // fragment is cut first, so "/ipc#?t=abc" has no query at all.
  const Case cases[] = {
      {"/ipc?t=abc", "abc"},
      {"/ipc?x=1&t=abc&y=2", "abc"},
      {"/ipc?tt=abc", std::nullopt},
      {"/ipc", std::nullopt},
      {"/ipc?t=", ""},
      {"/ipc?t", ""},
      {"/ipc?t=abc#t=def", "abc"},
      {"/ipc#?t=abc", std::nullopt},
      {"/ipc?x=t=abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    EXPECT_EQ(query_parameter(c.target, "t"), c.token);
  }
  EXPECT_EQ(target_path("/ipc?t=1"), "/ipc");
  EXPECT_EQ(target_path("/a#b?c"), "/a");
}

TEST(ShellRequestGuard, TokensMapToTheirWindowOnly) {
  WindowTokens tokens;
  const std::string main = tokens.issue("main");
  const std::string chat = tokens.issue("chat");
  EXPECT_EQ(main.size(), 64u);
  EXPECT_NE(main, chat);
  EXPECT_EQ(tokens.label_for(main), "main");
  EXPECT_EQ(tokens.label_for(chat), "chat");
  EXPECT_EQ(tokens.token_of("main"), main);

  // Near misses: one character short, one too many, and the label in place of its token.
  for (const std::string& wrong :
       {std::string(), main.substr(0, 63), main + "0", std::string("main"), std::string(64, '0')}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(tokens.label_for(wrong));
  }

  // A new token for a window retires the old one; revoking ends the last.
  const std::string main2 = tokens.issue("main");
  EXPECT_FALSE(tokens.label_for(main));
  EXPECT_EQ(tokens.label_for(main2), "main");
  tokens.revoke("main");
  EXPECT_FALSE(tokens.label_for(main2));
  EXPECT_EQ(tokens.label_for(chat), "chat");
}

TEST(ShellRequestGuard, TokensAreNotRepeated) {
  WindowTokens tokens;
  std::set<std::string> seen;
  // Each issue retires the token before it, but the set keeps them all, so a repeat of any earlier
  // one makes insert return false.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.insert(tokens.issue("main")).second);
}

}  // namespace
}  // namespace hv::shell
