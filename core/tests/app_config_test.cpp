/*
 * Checks how the application's TOML configuration is found, parsed and refused. Some tests hand
 * text straight to parse_app_config and compare the whole result or the exact error; others go
 * through load_app_config, with no path or with a file in a temporary folder, to see which
 * document is chosen and how its source is labelled. A shared small document, kApp, is the base
 * that many cases extend. The last test covers the update channel's name.
 */
#include "core/app_config.hpp"

#include <gtest/gtest.h>

#include "core/embedded_config.hpp"
#include "testing/temp_dir.hpp"

namespace hv::core {
namespace {

using test_support::TempDir;
using test_support::write_file;

constexpr const char* kApp =
    "[app]\nphase = 7\ndefault_locale = \"en\"\ndefault_theme = \"light\"\nlog_level = \"debug\"\n";

// Without a newline rfind gives npos, and npos + 1 wraps to 0, so a one-line message comes back
// whole.
std::string last_line(const std::string& s) { return s.substr(s.rfind('\n') + 1); }

TEST(CoreAppConfig, BuiltInDocument) {
  auto loaded = load_app_config(std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->source, "embedded:config/app.toml");
  const AppConfig& c = loaded->config;
  EXPECT_EQ(c.app, (AppSection{36, "tr", "dark", "info"}));
  EXPECT_EQ(c.network.signaling_url, "https://127.0.0.1:47800");
  EXPECT_EQ(c.network.api_url, c.network.signaling_url);
  EXPECT_EQ(c.network.relay_url, "");
  EXPECT_TRUE(c.update.manifest_url.starts_with("https://"));
  EXPECT_TRUE(c.update.manifest_url.ends_with("/downloads/update.json"));
  EXPECT_EQ(c.update.channel, "stable");
  EXPECT_EQ(c.update.public_key_hex, "");
  EXPECT_EQ(c.account_url, "https://127.0.0.1:47800");
  // The comments are Turkish text; the built-in document is kept byte for byte.
  EXPECT_NE(builtin_app_toml().find("yapılandırma"), std::string_view::npos);
}

// Documents that parse, with what they must give.
TEST(CoreAppConfig, AcceptedDocuments) {
  struct Case {
    std::string doc;
    AppConfig expect;
  };
  // The same four values as kApp, in the order phase, locale, theme, log level.
  const AppSection app{7, "en", "light", "debug"};
  // Expected values stand in the order app, network, update, account_url. The channel default
  // belongs to the [update] table: when the table is absent the channel stays empty, but an empty
  // [update] already gives "stable".
  const Case cases[] = {
      // Only [app]: every address empty, channel empty (reads as stable).
      {kApp, {app, {}, {}, ""}},
      {std::string(kApp) + "[update]\nmanifest_url = \"/srv/u.json\"\n",
       {app, {}, {"/srv/u.json", "stable", ""}, ""}},
      {std::string(kApp) + "[update]\n", {app, {}, {"", "stable", ""}, ""}},
      {std::string(kApp) + "[network]\nsignaling_url = \"https://s\"\n",
       {app, {"https://s", "", ""}, {}, ""}},
      // Unknown keys and tables at every level are ignored; keys match case-sensitively.
      {"Account_URL = \"x\"\nextra = 1\n[more]\ny = [1, 2]\n" + std::string(kApp) +
           "unknown = true\n[app.sub]\nz = 1\n[network]\nSignaling_url = \"no\"\n",
       {app, {}, {}, ""}},
      {"account_url = \"https://acct\"\n" + std::string(kApp), {app, {}, {}, "https://acct"}},
      // Inline tables and arrays in member order.
      {"app = { phase = 7, default_locale = \"en\", default_theme = \"light\", log_level = "
       "\"debug\" }\n",
       {app, {}, {}, ""}},
      {"app = [7, \"en\", \"light\", \"debug\"]\nnetwork = [\"a\", \"b\"]\nupdate = [\"m\"]\n",
       {app, {"a", "b", ""}, {"m", "stable", ""}, ""}},
      // The whole range of a byte.
      {"[app]\nphase = 0\ndefault_locale = \"\"\ndefault_theme = \"\"\nlog_level = \"\"\n",
       {{0, "", "", ""}, {}, {}, ""}},
      {"[app]\nphase = 255\ndefault_locale = \"\"\ndefault_theme = \"\"\nlog_level = \"\"\n",
       {{255, "", "", ""}, {}, {}, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = parse_app_config(c.doc);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Compares the whole structure, so a value that lands in the wrong field fails as well.
    EXPECT_EQ(*r, c.expect);
  }
}

// Refused documents: the reason (last line of the message) and where it was placed.
TEST(CoreAppConfig, RefusedDocuments) {
  struct Case {
    std::string doc;
    std::string reason;
    std::string place;  // "" when the message carries no position
  };
  const std::string app_keys =
      "default_locale = \"tr\"\ndefault_theme = \"d\"\nlog_level = \"i\"\n";
  const Case cases[] = {
      {"", "missing field `app`", ""},
      {"[network]\n", "missing field `app`", ""},
      {"[app]\nphase = 1\ndefault_locale = \"tr\"\ndefault_theme = \"d\"\n",
       "missing field `log_level`", "line 1, column 1"},
      {"[app]\ndefault_locale = \"tr\"\ndefault_theme = \"d\"\n", "missing field `phase`",
       "line 1, column 1"},
      {"[app]\nphase = 256\n" + app_keys, "invalid value: integer `256`, expected u8",
       "line 2, column 9"},
      {"[app]\nphase = -1\n" + app_keys, "invalid value: integer `-1`, expected u8",
       "line 2, column 9"},
      {"[app]\nphase = \"36\"\n" + app_keys, "invalid type: string \"36\", expected u8",
       "line 2, column 9"},
      {"[app]\nphase = 3.0\n" + app_keys, "invalid type: floating point `3.0`, expected u8",
       "line 2, column 9"},
      // A wrong value is reported before keys that are missing.
      {"[app]\nphase = 300\n", "invalid value: integer `300`, expected u8", "line 2, column 9"},
      {"[app]\nphase = 1\ndefault_locale = 5\ndefault_theme = \"d\"\nlog_level = \"i\"\n",
       "invalid type: integer `5`, expected a string", "line 3, column 18"},
      {std::string(kApp) + "[update]\nchannel = true\n",
       "invalid type: boolean `true`, expected a string", "line 7, column 11"},
      {"app = \"x\"\n", "invalid type: string \"x\", expected struct AppSection",
       "line 1, column 7"},
      {"network = 1\n" + std::string(kApp),
       "invalid type: integer `1`, expected struct NetworkSection", "line 1, column 11"},
      {"update = false\n" + std::string(kApp),
       "invalid type: boolean `false`, expected struct UpdateSection", "line 1, column 10"},
      {"app = [1, \"tr\"]\n", "invalid length 2, expected struct AppSection with 4 elements",
       "line 1, column 7"},
      {"app = [1, \"a\", \"b\", \"c\", \"d\"]\n",
       "invalid length 5, expected 4 elements in sequence", "line 1, column 7"},
      {"account_url = 1\n" + std::string(kApp), "invalid type: integer `1`, expected a string",
       "line 1, column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = parse_app_config(c.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StartupError::Kind::Config);
    const std::string& text = r.error().text();
    EXPECT_EQ(last_line(text), c.reason) << text;
    // An error without a place must be the reason alone, with no heading before it.
    if (c.place.empty()) {
      EXPECT_EQ(text, c.reason);
    } else {
      // The newline after the place ends the number; without it an expected "column 1" would also
      // accept "column 18".
      EXPECT_TRUE(text.starts_with("TOML parse error at " + c.place + "\n")) << text;
    }
  }
}

TEST(CoreAppConfig, SyntaxFaultQuotesTheLineWithACaret) {
  auto r = parse_app_config("[app]\nphase = 36\ndefault_locale = \"tr\ndefault_theme = \"dark\"\n");
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().text();
  EXPECT_TRUE(text.starts_with("TOML parse error at line 3, column ")) << text;
  EXPECT_NE(text.find("\n3 | default_locale = \"tr\n"), std::string::npos) << text;
  EXPECT_NE(text.find("^"), std::string::npos) << text;
  EXPECT_TRUE(r.error().display().starts_with("config: TOML parse error")) << text;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own TempDir
// and no configuration file in place.
class CoreAppConfigFile : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, so it must be declared after it. This is just a path: the test decides
  // whether a file, a link or a folder stands there.
  std::filesystem::path file_ = dir_ / "config" / "app.toml";
};

TEST_F(CoreAppConfigFile, FileReplacesBuiltInAsAWhole) {
  write_file(file_, kApp);
  auto loaded = load_app_config(file_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->source, file_.string());
  EXPECT_EQ(loaded->config.app.phase, 7);
  // The built-in document has an address here. An empty value shows that keys absent from the file
  // are not filled in from the built-in one.
  EXPECT_EQ(loaded->config.network.signaling_url, "");
  EXPECT_EQ(loaded->config.account_url, "");
}

TEST_F(CoreAppConfigFile, LinkToAFileIsFollowed) {
  write_file(dir_ / "real.toml", kApp);
  std::filesystem::create_directories(file_.parent_path());
  std::filesystem::create_symlink(dir_ / "real.toml", file_);
  auto loaded = load_app_config(file_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // The label is the path that was asked for, not the link's target.
  EXPECT_EQ(loaded->source, file_.string());
  EXPECT_EQ(loaded->config.app.log_level, "debug");
}

TEST_F(CoreAppConfigFile, MissingFileOrFolderOfThatNameGivesBuiltIn) {
  // The order matters: the folder made in the second round stays, so the round without a file has
  // to come first.
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder named app.toml" : "no file");
    if (folder) std::filesystem::create_directories(file_);
    auto loaded = load_app_config(file_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->source, "embedded:config/app.toml");
    EXPECT_EQ(loaded->config.app.phase, 36);
  }
}

// A file that exists is never replaced by the built-in document, even when it is empty. The
// invalid bytes stand in a TOML comment, which shows that the encoding of the whole text is
// checked and not just its values. That error names the file, while the parser's own message does
// not.
TEST_F(CoreAppConfigFile, BadFilesStopWithConfigError) {
  struct Case {
    const char* name;
    std::string content;
    std::string text;  // expected error text
  } cases[] = {
      {"empty", "", "missing field `app`"},
      {"invalid utf-8", std::string(kApp) + "# \xff\xfe\n",
       file_.string() + " (stream did not contain valid UTF-8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file_, c.content);
    auto loaded = load_app_config(file_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().display(), "config: " + c.text);
  }
}

TEST(CoreAppConfigChannel, OnlyBetaInAnyCaseIsBeta) {
  EXPECT_EQ(default_update_channel(), "stable");
  for (const char* beta : {"beta", "BETA", "Beta", "bEtA"})
    EXPECT_TRUE(is_beta_channel(beta)) << beta;
  // The near misses show that the whole name must match: neither a prefix, a longer word nor a
  // leading space counts as beta.
  for (const char* stable : {"", "stable", "betas", "bet", " beta", "nightly"}) {
    EXPECT_FALSE(is_beta_channel(stable)) << stable;
  }
}

}  // namespace
}  // namespace hv::core
