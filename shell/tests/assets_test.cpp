/*
 * Tests how a request target becomes an embedded asset and then an answer with status, content
 * type, body and, for pages, a security policy. Most tests run tables of cases against a
 * FakeFrontEnd, which stands in for the built page files. The others check the policy text, the
 * Brotli decoder and the fixed settings of the main window.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include "shell/app_config.hpp"
#include "shell/tests/fake_front_end.hpp"

namespace hv::shell {
namespace {

using testing::FakeFrontEnd;

TEST(ShellAssets, RequestPathRules) {
  const auto fe = FakeFrontEnd::standard();
  struct Case {
    std::string_view target;
    std::string_view key;
  };
  // The rows pin the order of the lookup: a name is tried as it stands, with ".html" and with
  // "/index.html", and what is still unknown falls back to the main page. Thus "/about" finds
  // "/about.html", "/docs" finds "/docs/index.html" and "/chat" gets "/index.html". Malformed
  // escapes, parent folders, a doubled slash, an encoded zero byte and a different letter case
  // take the same fallback.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/?t=abc", "/index.html"},
      {"/index", "/index.html"},
      {"/index.html?t=abc#chat", "/index.html"},
      {"/assets/index-AbCd1234.js?v=2", "/assets/index-AbCd1234.js"},
      {"/brand%2Dmark.png", "/brand-mark.png"},
      {"/brand%2dmark.png", "/brand-mark.png"},
      {"/brand-mark.png/", "/brand-mark.png"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/about", "/about.html"},
      {"/chat", "/index.html"},
      {"/assets/index-Missing0.js", "/index.html"},
      {"/%zz", "/index.html"},
      {"/brand-mark.png%2", "/index.html"},
      {"/brand-mark.png%", "/index.html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
      {"//brand-mark.png", "/index.html"},
      {"/brand-mark.png%00", "/index.html"},
      {"/BRAND-MARK.PNG", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    const EmbeddedAsset* asset = resolve_asset(fe.get(), c.target);
    // Must be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, c.key);
  }
}

TEST(ShellAssets, WithoutIndexNothingResolves) {
  // With no "/index.html" in the files the fallback has no target, so a missing path gives null
  // and the answer a 500 without a policy; an exact name still resolves.
  const FakeFrontEnd fe(testing::Files{{"/a.js", "x"}});
  EXPECT_EQ(resolve_asset(fe.get(), "/missing"), nullptr);
  EXPECT_NE(resolve_asset(fe.get(), "/a.js"), nullptr);
  const auto answer = answer_asset_request(fe.get(), "/missing", "default-src 'self'");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_FALSE(answer.security_policy);
}

TEST(ShellAssets, PercentDecoding) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // Each percent sign needs two hex digits after it, or the whole input is refused: in "%%41" the
  // first one is followed by "%4". A plus sign stays a plus, and empty input gives an empty
  // string, not nullopt.
  const Case cases[] = {
      {"plain", "plain"},
      {"%41%62", "Ab"},
      {"a%20b", "a b"},
      {"%C3%A7", "\xC3\xA7"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
      {"+", "+"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(percent_decode(c.in), c.out);
  }
}

TEST(ShellAssets, AnswersCarryBytesTypeAndPolicyForPagesOnly) {
  const auto fe = FakeFrontEnd::standard();
  const std::string base = content_security_policy("http://127.0.0.1:4000");
  struct Case {
    std::string_view target;
    std::string_view type;
    bool page;
    std::string_view body;
  };
  const Case cases[] = {
      {"/", "text/html", true, "<!doctype html><title>page</title>"},
      {"/about", "text/html", true, "<p>about</p>"},
      {"/assets/index-AbCd1234.js", "text/javascript", false, "console.log(1)"},
      {"/assets/index-AbCd1234.css", "text/css", false, "body{}"},
      {"/brand-mark.png", "image/png", false, testing::kPng},
      // The signature wins over the name.
      {"/assets/logo.js", "image/png", false, testing::kPng},
  };
  // The length is given because the literal starts with a zero byte; without it the view would end
  // there and be empty.
  EXPECT_EQ(
      asset_content_type("/assets/decoder-AbCd1234.wasm", std::string_view("\0asm\1\0\0\0", 8)),
      "application/wasm");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    const auto answer = answer_asset_request(fe.get(), c.target, base);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, c.type);
    EXPECT_EQ(answer.body, c.body);
    // Only pages carry a policy; scripts, styles and images come without one.
    EXPECT_EQ(answer.security_policy.has_value(), c.page);
  }
  // The whole text is compared, so a change of order or spacing fails too: the base policy comes
  // first and script-src is appended with the front end's digests.
  EXPECT_EQ(*answer_asset_request(fe.get(), "/", base).security_policy,
            "default-src 'self'; connect-src ipc: http://127.0.0.1:4000 ws://127.0.0.1:4000; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "script-src 'self' 'sha256-app' 'sha256-en' 'sha256-tr'");
}

TEST(ShellAssets, PagePolicyAddsThePagesOwnDigestsLast) {
  // The second argument gives "/index.html" a digest of its own. "/other.html" has none, so its
  // policy ends after the three shared digests.
  const FakeFrontEnd fe(testing::Files{{"/index.html", "x"}}, {"'sha256-inline'"});
  EXPECT_EQ(
      page_security_policy("default-src 'self'", fe.get(), "/index.html"),
      "default-src 'self'; script-src 'self' 'sha256-app' 'sha256-en' 'sha256-tr' 'sha256-inline'");
  EXPECT_EQ(page_security_policy("default-src 'self'", fe.get(), "/other.html"),
            "default-src 'self'; script-src 'self' 'sha256-app' 'sha256-en' 'sha256-tr'");
}

TEST(ShellAssets, PolicyHasFourDirectivesNamingTheBridge) {
  // The one address must appear twice in connect-src, as http and as ws, or the page could not
  // open its WebSocket. No script-src is here yet; page_security_policy adds it.
  EXPECT_EQ(content_security_policy("http://127.0.0.1:20123"),
            "default-src 'self'; connect-src ipc: http://127.0.0.1:20123 ws://127.0.0.1:20123; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:");
}

TEST(ShellAssets, BrokenStreamsAreRefused) {
  auto good = testing::brotli("hello, hello, hello");
  ASSERT_EQ(brotli_decompress(good).value_or(""), "hello, hello, hello");
  auto truncated = good;
  // Two bytes short, the stream never reaches its end; one byte too many, as in the next case, is
  // refused as well, so the input must be exactly one whole stream.
  truncated.resize(truncated.size() - 2);
  EXPECT_FALSE(brotli_decompress(truncated));
  auto trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing));
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(brotli_decompress(garbage));
  // A long run of one letter packs very small, so this checks that the output can grow far beyond
  // the size of the input. On a failure value_or gives an empty string, which makes the comparison
  // fail.
  const std::string big(200000, 'v');
  EXPECT_EQ(brotli_decompress(testing::brotli(big)).value_or(""), big);
}

TEST(ShellAppConfig, MainWindowAndCapability) {
  EXPECT_EQ(kMainWindow.label, "main");
  EXPECT_EQ(kMainWindow.inner_size.width, 1200);
  EXPECT_EQ(kMainWindow.min_inner_size.height, 620);
  EXPECT_FALSE(kMainWindow.decorations);
  for (std::string_view label : {"main", "chat", "notice", "request", "session"}) {
    EXPECT_TRUE(window_has_capability(label)) << label;
  }
  // Labels match exactly: a capital letter, a trailing space or an empty label gets no capability.
  for (std::string_view label : {"", "Main", "other", "main "}) {
    EXPECT_FALSE(window_has_capability(label)) << label;
  }
}

TEST(ShellAppConfig, MainWindowSpecFollowsTheConfiguration) {
  const auto spec = main_window_spec();
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.url, "index.html");
  EXPECT_EQ(spec.title, "Velmarot - %100 Yerli Yazılım");
  EXPECT_EQ(spec.width, 1200);
  EXPECT_EQ(spec.height, 780);
  EXPECT_EQ(spec.min_width, 420);
  EXPECT_EQ(spec.min_height, 620);
  // No position is set because the window is centered instead.
  EXPECT_FALSE(spec.position);
  EXPECT_TRUE(spec.centered);
  EXPECT_FALSE(spec.decorations);
  EXPECT_FALSE(spec.shadow);
  EXPECT_TRUE(spec.transparent);
  // These flags are joined into one check, so a failure here does not tell which of them is off.
  EXPECT_TRUE(spec.resizable && spec.maximizable && spec.minimizable && spec.closable &&
              spec.visible && spec.focused);
  EXPECT_FALSE(spec.always_on_top || spec.skip_taskbar);
}

}  // namespace
}  // namespace hv::shell
