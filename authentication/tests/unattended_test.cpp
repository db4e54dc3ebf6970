/*
 * Exercises the credential store against a real file in a temporary folder: setting, reloading,
 * verifying and clearing, then the paths where the file is unusable or cannot be written. A test
 * starts without a settings file, so loading gives the defaults until the test saves credentials
 * or writes the file itself. Most tests load through the fixture, which lowers the hashing cost;
 * one calls the loader directly to see the real cost. Results are checked in the store in memory
 * and often in the file too, because the two change in a different order when access is switched
 * on and when it is switched off.
 */
#include "authentication/unattended.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "testing/auth_support.hpp"

namespace hv::authentication {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Cheap enough for the sanitizer build; production cost is checked once below.
constexpr Argon2Params kTestParams{64, 1, 1};

// The "data" folder is not created here, so the first save has to create it, and a test that
// writes the file by hand must create the folder first.
class Unattended : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ / "data" / "unattended.json";
  }
  UnattendedStore load() {
    UnattendedStore s = load_unattended_config(path_);
    // The cost is not part of the file, so each load starts from the production defaults and it
    // must be lowered again here. It affects new verifiers only; checking uses the cost written in
    // the verifier.
    s.params = kTestParams;
    return s;
  }
  testing::TempDir tmp_;
  fs::path dir_, path_;
};

TEST_F(Unattended, SetVerifyAndFileLayout) {
  UnattendedStore store = load();
  EXPECT_EQ(store.config, StoredConfig{});
  // The tab goes as a control character and the outer spaces go by trimming, while the space
  // inside the name stays.
  ASSERT_TRUE(set_unattended_credentials(store, "  Ömer Çağ\t", "gizli-şifre").has_value());
  EXPECT_TRUE(store.config.enabled);
  EXPECT_EQ(store.config.username, "Ömer Çağ");
  // Base64 without padding: the 16 salt bytes (128 bits) take 22 characters and the 32 hash bytes
  // (256 bits) take 43.
  EXPECT_TRUE(std::regex_match(
      store.config.verifier,
      std::regex(R"(\$argon2id\$v=19\$m=64,t=1,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << store.config.verifier;
  // Pins the exact bytes: key order, two-space indent, letters outside ASCII unescaped and no
  // newline at the end.
  EXPECT_EQ(read_file(path_),
            "{\n  \"enabled\": true,\n  \"username\": \"Ömer Çağ\",\n  \"verifier\": \"" +
                store.config.verifier + "\"\n}");
  EXPECT_EQ(read_file(path_).find("gizli-şifre"), std::string::npos);
  EXPECT_EQ(unattended_summary(store), (std::pair<std::string, bool>{"Ömer Çağ", true}));

  // Names are cleaned and compared without regard to case, but accents count, so "Omer" is not
  // "Ömer". Passwords are compared exactly, blanks included.
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {"Ömer Çağ", "gizli-şifre", true},
      {"ÖMER ÇAĞ", "gizli-şifre", true},  // Unicode case-insensitive
      {"\tömer çağ  ", "gizli-şifre", true},
      {"Ömer Çağ", "gizli-şifrE", false},
      {"Ömer Çağ", " gizli-şifre", false},
      {"Omer Cag", "gizli-şifre", false},
      {"", "gizli-şifre", false},
  };
  // The reloaded store verifies the same way.
  const UnattendedStore reloaded = load();
  EXPECT_EQ(reloaded.config, store.config);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    EXPECT_EQ(verify_unattended_password(reloaded, c.user, c.password), c.ok);
  }
}

TEST_F(Unattended, CredentialRules) {
  // The name with control characters is split into several literals because a hex escape would
  // otherwise swallow the following b or c as another digit. Its last control character is U+0085,
  // two bytes in UTF-8, so removal has to work on characters and not on bytes.
  struct Case {
    std::string user, password;
    std::optional<std::string> error;  // nullopt: accepted
    std::string stored_user;
  } cases[] = {
      {"  abc\t", "123456", std::nullopt, "abc"},
      {std::string(70, 'u'), "123456", std::nullopt, std::string(64, 'u')},
      {"a\x01"
       "b\x7f"
       "c\xc2\x85",
       "123456", std::nullopt, "abc"},
      {"ali", "çğışöü", std::nullopt, "ali"},  // six letters, twelve bytes
      {"ali", "abcde ", std::nullopt, "ali"},  // trailing blank counts, is kept
      {"ali", "abcde", "Şifre en az 6 karakter olmalı.", ""},
      {"ali", "çğışö", "Şifre en az 6 karakter olmalı.", ""},
      {" \t\n", "123456", "Kullanıcı adı gerekli.", ""},
      {"\x01\x02", "123456", "Kullanıcı adı gerekli.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.password);
    // Without this, an accepted case would leave its credentials for the next one, and a rejected
    // case would then load those instead of the defaults.
    fs::remove(path_);
    UnattendedStore store = load();
    auto r = set_unattended_credentials(store, c.user, c.password);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), AuthError::unattended(*c.error));
      EXPECT_EQ(store.config, StoredConfig{});
      // Both rules are checked before anything is written, so a rejection must not even create the
      // file.
      EXPECT_FALSE(fs::exists(path_));
    } else {
      ASSERT_TRUE(r.has_value()) << fmt_auth_error(r.error());
      EXPECT_EQ(store.config.username, c.stored_user);
      EXPECT_TRUE(verify_unattended_password(store, c.stored_user, c.password));
    }
  }
}

TEST_F(Unattended, FreshSaltAndClearing) {
  UnattendedStore store = load();
  ASSERT_TRUE(set_unattended_credentials(store, "ali", "parola1").has_value());
  // A copy, since the next call replaces the verifier in the store.
  const std::string first = store.config.verifier;
  ASSERT_TRUE(set_unattended_credentials(store, "ali", "parola1").has_value());
  // The same name and password give another string because each call draws a new salt.
  EXPECT_NE(store.config.verifier, first);

  ASSERT_TRUE(clear_unattended_credentials(store).has_value());
  EXPECT_EQ(store.config, StoredConfig{});
  EXPECT_FALSE(verify_unattended_password(store, "ali", "parola1"));
  EXPECT_EQ(unattended_summary(store), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(load().config, StoredConfig{});
  // Clearing rewrites the file with access off; it does not delete it when the write succeeds.
  EXPECT_EQ(read_file(path_),
            "{\n  \"enabled\": false,\n  \"username\": \"\",\n  \"verifier\": \"\"\n}");
}

TEST_F(Unattended, ProductionCostOfNewVerifiers) {
  // Bypasses the fixture's load(), which would replace the cost being tested.
  UnattendedStore store = load_unattended_config(path_);
  EXPECT_EQ(store.params.memory_kib, 19456u);
  ASSERT_TRUE(set_unattended_credentials(store, "ali", "parola1").has_value());
  EXPECT_TRUE(store.config.verifier.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_TRUE(verify_unattended_password(store, "ALI", "parola1"));
}

// A record is taken whole or not at all: one bad field also discards the good ones beside it. The
// accepted "$x" shows that loading does not judge the verifier; that happens when a password is
// checked.
TEST_F(Unattended, LoadingFallsBackToDefaults) {
  struct Case {
    const char* name;
    std::string text;
    StoredConfig expect;
  } cases[] = {
      {"empty object", "{}", {}},
      {"fourth key ignored",
       R"({"enabled":true,"username":"ali","verifier":"$x","extra":[1,{}]})",
       {true, "ali", "$x"}},
      {"repeated key", R"({"enabled":true,"enabled":true,"username":"ali","verifier":"$x"})", {}},
      {"wrong type", R"({"enabled":"yes","username":"ali","verifier":"$x"})", {}},
      {"null username", R"({"enabled":true,"username":null,"verifier":"$x"})", {}},
      {"trailing text", R"({"enabled":true,"username":"ali","verifier":"$x"} x)", {}},
      {"not UTF-8", "{\"enabled\":true,\"username\":\"\xff\",\"verifier\":\"$x\"}", {}},
      {"not JSON", "enabled=true", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(path_.parent_path());
    write_file(path_, c.text);
    const UnattendedStore store = load();
    EXPECT_EQ(store.config, c.expect);
    // The path is set even when the defaults are used, so a later save goes to the right place.
    EXPECT_EQ(store.path, path_);
    EXPECT_EQ(read_file(path_), c.text);  // left as it was
  }
  // The file of the last case must go first, as a folder cannot be created over it below.
  fs::remove(path_);
  EXPECT_EQ(load().config, StoredConfig{});
  fs::create_directories(path_);  // a folder where the file should be
  EXPECT_EQ(load().config, StoredConfig{});
}

TEST_F(Unattended, OnWithoutVerifierIsOff) {
  fs::create_directories(path_.parent_path());
  write_file(path_, R"({"enabled":true,"username":"ali","verifier":""})");
  const UnattendedStore store = load();
  EXPECT_EQ(unattended_summary(store), (std::pair<std::string, bool>{"ali", false}));
  // An empty password must not match an empty verifier.
  EXPECT_FALSE(verify_unattended_password(store, "ali", ""));
}

TEST_F(Unattended, StoredVerifiersOutsideBoundsNeverVerify) {
  UnattendedStore store = load();
  ASSERT_TRUE(set_unattended_credentials(store, "ali", "parola1").has_value());
  const std::string good = store.config.verifier;
  // The search starts after the 15 characters of "$argon2id$v=19$", so the first "$" found is the
  // one that ends the parameters.
  const std::string tail =
      good.substr(good.find("$", std::string("$argon2id$v=19$").size()));  // "$salt$hash"
  // Shows that the unaltered verifier passes, so the refusals below come from the alterations.
  ASSERT_TRUE(check_argon2id_verifier(good, "parola1"));
  // 262145 is one above the memory cap, and 99999999999 does not fit in 32 bits. The shortened
  // verifier is the only one to get past the bounds check, as its parameters are intact; the
  // Argon2 library refuses it.
  struct Case {
    const char* name;
    std::string verifier;
  } cases[] = {
      {"huge memory", "$argon2id$v=19$m=4194304,t=1,p=1" + tail},
      {"memory past the cap", "$argon2id$v=19$m=262145,t=1,p=1" + tail},
      {"many passes", "$argon2id$v=19$m=64,t=1000000,p=1" + tail},
      {"many lanes", "$argon2id$v=19$m=64,t=1,p=255" + tail},
      {"zero passes", "$argon2id$v=19$m=64,t=0,p=1" + tail},
      {"other algorithm", "$argon2i$v=19$m=64,t=1,p=1" + tail},
      {"old version", "$argon2id$v=16$m=64,t=1,p=1" + tail},
      {"no version", "$argon2id$m=64,t=1,p=1" + tail},
      {"overflowing number", "$argon2id$v=19$m=99999999999,t=1,p=1" + tail},
      {"reordered parameters", "$argon2id$v=19$m=64,p=1,t=1" + tail},
      {"not PHC", "parola1"},
      {"cut short", good.substr(0, good.size() - 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed in memory only; name and enabled flag stay right, so only the verifier can cause the
    // refusal.
    store.config.verifier = c.verifier;
    EXPECT_FALSE(verify_unattended_password(store, "ali", "parola1"));
  }
}

TEST_F(Unattended, FailedSavesNeverLeaveAccessOnUnexpectedly) {
  UnattendedStore store = load();
  ASSERT_TRUE(set_unattended_credentials(store, "ali", "parola1").has_value());
  const StoredConfig enabled = store.config;

  // A folder with content where the file should be: nothing can be written or removed.
  fs::remove(path_);
  fs::create_directories(path_ / "inside");
  // Name and password both meet the rules, so the failure can only come after those checks.
  auto enable = set_unattended_credentials(store, "veli", "parola2");
  ASSERT_FALSE(enable.has_value());
  EXPECT_EQ(enable.error().kind(), AuthError::Kind::Storage);
  EXPECT_EQ(auth_error_user_text(enable.error()), "Ayar kaydedilemedi.");
  EXPECT_EQ(store.config, enabled);  // memory keeps what the file would give

  auto disable = clear_unattended_credentials(store);
  ASSERT_FALSE(disable.has_value());
  EXPECT_EQ(disable.error().kind(), AuthError::Kind::Storage);
  EXPECT_FALSE(unattended_summary(store).second);  // off now in any case
  EXPECT_FALSE(verify_unattended_password(store, "ali", "parola1"));
  // No temporary files left behind.
  for (const auto& entry : fs::directory_iterator(path_.parent_path()))
    EXPECT_EQ(entry.path(), path_);

  // When the settings cannot be rewritten but can be removed, removing them keeps the next
  // start off as well.
  fs::remove_all(path_);
  // This time the folder is empty: a file still cannot be renamed over it, but it can be removed,
  // so clearing succeeds by its second way.
  fs::create_directories(path_);
  EXPECT_TRUE(clear_unattended_credentials(store).has_value());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(load().config, StoredConfig{});
}

// The Greek word ends in a sigma, which takes its word-final form in lower case; the mapping
// therefore has to look at neighbouring letters.
TEST(UnattendedText, LowerCaseAndCleaning) {
  struct Case {
    const char* in;
    const char* lower;
    // Locale-independent: a capital I lowers to i, also for Turkish names.
  } cases[] = {{"ÇAĞRI", "çağri"}, {"ΟΔΟΣ", "οδος"}, {"ÄBC", "äbc"}, {"abc", "abc"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unicode_lower(c.in), c.lower);
  }
  EXPECT_EQ(sanitize_unattended_username("  a b  "), "a b");
  // The blanks and the y lie past the 64th character and drop out.
  EXPECT_EQ(sanitize_unattended_username(std::string(64, 'x') + "   y"), std::string(64, 'x'));
}

}  // namespace
}  // namespace hv::authentication
