/*
 * Exercises the device identity on disk: load_or_create_identity creates a key pair when there is
 * no file, loads an existing one, and upgrades version 1 files to protected storage. The file
 * tests build their text with Fields or by hand, load it through a fixture with fake protector,
 * clock and random source, then compare the result, the bytes of the file and often the security
 * log. A recurring rule is that a failed load leaves the existing file exactly as it was. The
 * closing tests cover display IDs, fingerprints and secret handling without an identity file.
 */
#include "authentication/identity.hpp"

#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "platform/fake/fake_data_protector.hpp"
#include "testing/auth_support.hpp"
#include "testing/byte_strings.hpp"

namespace hv::authentication {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// RFC 8032 test 1 key pair.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// RFC 8032 test 2 public key: belongs to another secret.
constexpr const char* kOtherPublicHex =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

using hv::testing::hex_bytes;

// The fake protector's blob of `plain`, as hex.
std::string fake_blob_hex(std::string_view plain_hex) {
  // A fresh fake stands in for the fixture's own protector. That works because the fake gives
  // equal blobs for equal input whichever instance is used, and tests rely on it when they compare
  // this text with what was written to the file.
  platform::FakeDataProtector p;
  return core::hex_encode(*p.protect(hex_bytes(plain_hex)));
}

// One JSON field line set; a nullopt value leaves the key out.
struct Fields {
  // Values are raw JSON, so strings carry their own quotes and numbers have none. That lets a case
  // change the type as well as the value: "2" writes a number, while "\"2\"" writes a string. Left
  // untouched, the defaults make a valid version 2 file.
  std::optional<std::string> version = "2";
  std::optional<std::string> display_id = "\"123456789\"";
  std::optional<std::string> public_key_hex = std::string("\"") + kPublicHex + "\"";
  std::optional<std::string> secret_key_hex = "\"\"";
  // The blob holds the secret that belongs to kPublicHex. Changing just one of the two makes a
  // file whose keys do not match.
  std::optional<std::string> secret_protected_hex = "\"" + fake_blob_hex(kSeedHex) + "\"";
  std::optional<std::string> created_unix_ms = "1700000000000";
  // Must begin with its own comma, because text() appends it directly after the last member.
  std::string extra;  // raw members appended

  std::string text() const {
    std::string out = "{";
    auto add = [&](const char* key, const std::optional<std::string>& v) {
      if (!v) return;
      // The text starts as a lone "{", so a length above 1 means a member has already been
      // written. Testing the length keeps the commas right even when the first member is left out.
      if (out.size() > 1) out += ",";
      out += std::string("\"") + key + "\":" + *v;
    };
    add("version", version);
    add("display_id", display_id);
    add("public_key_hex", public_key_hex);
    add("secret_key_hex", secret_key_hex);
    add("secret_protected_hex", secret_protected_hex);
    add("created_unix_ms", created_unix_ms);
    out += extra + "}";
    return out;
  }
};

// GoogleTest builds a new fixture for each test, so failures set on the protector and numbers
// drawn from the random source do not carry over between tests.
class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // Neither folder exists at the start, so creating an identity also has to create both levels.
    path_ = dir_ / "data" / "nested" / "device-identity.json";
  }
  // Repeated calls in one test share the same protector, clock and random source, so a setting
  // made on the protector stays in force for later loads until it is undone.
  std::expected<DeviceIdentity, AuthError> load() {
    return load_or_create_identity(path_, protector_, clock_, random_);
  }
  void put(const std::string& text) {
    fs::create_directories(path_.parent_path());
    write_file(path_, text);
  }

  // Declared first and so destroyed last, after the other members.
  testing::TempDir tmp_;
  fs::path dir_, path_;
  platform::FakeDataProtector protector_;
  core::FakeClock clock_;
  // CreatedOnceThenLoadedUnchanged seeds a second source with the same 42 to predict the secret,
  // so the two numbers have to change together.
  core::SeededRandom random_{42};
};

TEST_F(IdentityFile, CreatedOnceThenLoadedUnchanged) {
  testing::LogCapture logs(dir_);
  auto created = load();
  ASSERT_TRUE(created.has_value()) << fmt_auth_error(created.error());
  EXPECT_EQ(created->source(), IdentitySource::Created);
  EXPECT_TRUE(is_display_id(created->display_id()));
  EXPECT_EQ(created->display_id(), derive_display_id(created->public_key()));
  EXPECT_EQ(created->created_unix_ms(), clock_.unix_ms());

  // The secret is the first 32 bytes of the random source; the file holds it only protected.
  std::array<std::uint8_t, 32> seed{};
  core::SeededRandom(42).fill(seed);
  const std::string text = read_file(path_);
  // The file is compared byte for byte: member order, two-space indent and no line break at the
  // end. The empty secret_key_hex member stays in place, and the time is the one given by the fake
  // clock.
  EXPECT_EQ(text, "{\n  \"version\": 2,\n  \"display_id\": \"" + created->display_id() +
                      "\",\n  \"public_key_hex\": \"" + created->public_key_hex() +
                      "\",\n  \"secret_key_hex\": \"\",\n  \"secret_protected_hex\": \"" +
                      fake_blob_hex(core::hex_encode(seed)) +
                      "\",\n  \"created_unix_ms\": 1700000000000\n}");
  EXPECT_EQ(text.find(core::hex_encode(seed)), std::string::npos);

  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << fmt_auth_error(loaded.error());
  EXPECT_EQ(loaded->source(), IdentitySource::Loaded);
  EXPECT_EQ(loaded->display_id(), created->display_id());
  EXPECT_EQ(loaded->public_key(), created->public_key());
  // Signatures depend only on the secret and the message, so equal ones show that the same secret
  // came back from the file without the test having to read it.
  EXPECT_EQ(loaded->sign(std::string_view("m")), created->sign(std::string_view("m")));
  EXPECT_EQ(read_file(path_), text);

  auto events = logs.fields("security.log");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].find("message")->text(), "device identity created");
  EXPECT_EQ(events[1].find("message")->text(), "device identity loaded");
  // Both events identify the device by the grouped ID, such as "123 456 789", and by a fingerprint
  // of the public key.
  for (const auto& e : events) {
    EXPECT_EQ(e.find("display_id")->text(), format_display_id(created->display_id()));
    EXPECT_EQ(e.find("fingerprint")->text(), key_fingerprint(created->public_key()));
    EXPECT_EQ(e.find("path")->text(), path_.string());
  }
  EXPECT_EQ(read_file(dir_ / "logs" / "security.log").find(core::hex_encode(seed)),
            std::string::npos);
}

TEST_F(IdentityFile, UserKeyProtectorBindsFileToItsKey) {
  auto mine = platform::make_user_key_protector(dir_ / "keys-a");
  auto created = load_or_create_identity(path_, *mine);
  ASSERT_TRUE(created.has_value()) << fmt_auth_error(created.error());
  // A second protector on the same folder must open the first one's blob, so the key has to be
  // kept in that folder and not just in memory.
  auto again = load_or_create_identity(path_, *platform::make_user_key_protector(dir_ / "keys-a"));
  ASSERT_TRUE(again.has_value()) << fmt_auth_error(again.error());
  EXPECT_EQ(again->public_key(), created->public_key());

  // Copied to another user: the blob cannot be opened, and the file is not replaced.
  const std::string before = read_file(path_);
  auto foreign =
      load_or_create_identity(path_, *platform::make_user_key_protector(dir_ / "keys-b"));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind(), AuthError::Kind::IdentityCorrupt);
  // Only the prefix is fixed by this test; what follows it is the protector's own message.
  EXPECT_TRUE(foreign.error().text().starts_with("DPAPI açma: ")) << foreign.error().text();
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(IdentityFile, Version1IsUpgradedToProtectedStorage) {
  Fields v1;
  v1.version = "1";
  v1.display_id = "\"987654321\"";  // not the derived ID: kept as stored
  std::string upper = kPublicHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The double backslash puts a JSON escape in the file, so the reader sees a key in capitals with
  // a blank before it and a line break after it. It must still come out as the plain lowercase
  // key.
  v1.public_key_hex = "\" " + upper + "\\n\"";
  v1.secret_key_hex = std::string("\"") + kSeedHex + "\"";
  v1.secret_protected_hex.reset();
  // Differs from the fake clock's time, so a match later shows that the upgrade kept the original
  // creation time.
  v1.created_unix_ms = "1234";
  put(v1.text());

  testing::LogCapture logs(dir_);
  auto id = load();
  ASSERT_TRUE(id.has_value()) << fmt_auth_error(id.error());
  EXPECT_EQ(id->display_id(), "987654321");
  EXPECT_EQ(id->created_unix_ms(), 1234u);
  EXPECT_EQ(id->source(), IdentitySource::Loaded);
  EXPECT_EQ(id->public_key_hex(), kPublicHex);
  EXPECT_EQ(logs.messages("security.log"),
            (std::vector<std::string>{"device identity loaded",
                                      "device identity upgraded to protected storage"}));

  auto rewritten = core::parse_json(read_file(path_));
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(rewritten->find("version")->text(), "2");
  EXPECT_EQ(rewritten->find("display_id")->text(), "987654321");
  EXPECT_EQ(rewritten->find("public_key_hex")->text(), kPublicHex);
  // The member remains but is emptied. The search of the whole file below confirms that the plain
  // secret is not left anywhere else in it.
  EXPECT_EQ(rewritten->find("secret_key_hex")->text(), "");
  EXPECT_EQ(rewritten->find("secret_protected_hex")->text(), fake_blob_hex(kSeedHex));
  EXPECT_EQ(rewritten->find("created_unix_ms")->text(), "1234");
  EXPECT_EQ(read_file(path_).find(kSeedHex), std::string::npos);

  // A version-2 file is never rewritten on loading.
  const std::string v2 = read_file(path_);
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(read_file(path_), v2);
  // The upgrade gave two messages and this load adds only "device identity loaded".
  EXPECT_EQ(logs.messages("security.log").size(), 3u);
}

// The version 1 secret can be read in both cases, yet the load as a whole fails when that secret
// cannot be protected. The old file must survive, because it is the only copy of the key.
TEST_F(IdentityFile, FailedUpgradeLeavesVersion1FileAsItWas) {
  Fields v1;
  v1.version = "1";
  v1.secret_key_hex = std::string("\"") + kSeedHex + "\"";
  v1.secret_protected_hex.reset();
  put(v1.text());
  const std::string before = read_file(path_);
  struct Case {
    const char* name;
    std::function<void(platform::FakeDataProtector&)> arrange;
    const char* error;
  } cases[] = {
      {"protection refused", [](auto& p) { p.fail_protect("Access is denied. (0x00000005)"); },
       "DPAPI koruma: Access is denied. (0x00000005)"},
      {"protection empty", [](auto& p) { p.return_empty(true); }, "DPAPI boş çıktı"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new protector for each case keeps the first failure from hiding the second. The file is
    // written once, before the loop, since every failed attempt has to leave it usable for the
    // next.
    platform::FakeDataProtector protector;
    c.arrange(protector);
    auto r = load_or_create_identity(path_, protector, clock_, random_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_auth_error(r.error()), std::string("identity corrupt: ") + c.error);
    EXPECT_EQ(read_file(path_), before);
  }
}

TEST_F(IdentityFile, AcceptedVariants) {
  // The stale secret "zz-not-read" is not hex, so accepting it shows that version 2 files do not
  // have that member decoded. "Version" with a capital counts as an unknown key and not as a
  // repeat of "version", and a valid display ID is taken as stored even if the key would derive
  // another.
  struct Case {
    const char* name;
    std::function<void(Fields&)> change;
    // Text placed outside the braces, where Fields cannot reach.
    const char* before = "";
    const char* after = "";
  } cases[] = {
      {"key with blanks and line breaks",
       [](Fields& f) { f.public_key_hex = std::string("\"\\n\\t ") + kPublicHex + " \\r\\n\""; }},
      {"unknown keys with nested values",
       [](Fields& f) { f.extra = R"(,"note":{"a":[1,{"b":null}]},"Version":"x")"; }},
      {"version 2 with a stale plain secret",
       [](Fields& f) { f.secret_key_hex = "\"zz-not-read\""; }},
      {"display ID that the key would not give", [](Fields& f) { f.display_id = "\"999999999\""; }},
      {"white space around the object", [](Fields&) {}, " \r\n\t", "\n "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f;
    c.change(f);
    const std::string text = c.before + f.text() + c.after;
    put(text);
    auto id = load();
    ASSERT_TRUE(id.has_value()) << fmt_auth_error(id.error());
    EXPECT_EQ(id->public_key_hex(), kPublicHex);
    // Accepted oddities stay in the file as they are: the key is cleaned up in memory but not
    // written back.
    EXPECT_EQ(read_file(path_), text);
  }
}

TEST_F(IdentityFile, CorruptFilesAreReportedNeverReplaced) {
  const std::string pub = kPublicHex;
  struct Case {
    const char* name;
    std::function<void(Fields&)> change;
    std::string error;  // exact text, or a prefix when it ends in '*'
  } cases[] = {
      {"version 3", [](Fields& f) { f.version = "3"; }, "desteklenmeyen sürüm 3"},
      {"version 0", [](Fields& f) { f.version = "0"; }, "desteklenmeyen sürüm 0"},
      {"negative version", [](Fields& f) { f.version = "-1"; },
       "invalid value: integer `-1`, expected u32"},
      {"fractional version", [](Fields& f) { f.version = "1.5"; },
       "invalid type: floating point `1.5`, expected u32"},
      {"id starting with 0", [](Fields& f) { f.display_id = "\"012345678\""; },
       "geçersiz display_id"},
      {"eight digits", [](Fields& f) { f.display_id = "\"12345678\""; }, "geçersiz display_id"},
      {"id ending in a letter", [](Fields& f) { f.display_id = "\"12345678a\""; },
       "geçersiz display_id"},
      {"full-width digits", [](Fields& f) { f.display_id = "\"１２３４５６７８９\""; },
       "geçersiz display_id"},
      {"62 hex digits", [&](Fields& f) { f.public_key_hex = "\"" + pub.substr(0, 62) + "\""; },
       "anahtar 32 bayt değil"},
      {"66 hex digits", [&](Fields& f) { f.public_key_hex = "\"" + pub + "00\""; },
       "anahtar 32 bayt değil"},
      {"63 hex digits", [&](Fields& f) { f.public_key_hex = "\"" + pub.substr(0, 63) + "\""; },
       "Odd number of digits"},
      {"non-hex digit",
       [&](Fields& f) {
         // Replaces the digit at index 10 and keeps the length at 64, so the fault found is the
         // character and not the size, and the position in the message is exactly 10.
         f.public_key_hex = "\"" + pub.substr(0, 10) + "g" + pub.substr(11) + "\"";
       },
       "Invalid character 'g' at position 10"},
      {"no protected secret", [](Fields& f) { f.secret_protected_hex.reset(); }, "DPAPI açma: *"},
      {"protected secret of 31 bytes",
       [](Fields& f) {
         // 62 digits are 31 bytes. The blob itself opens without trouble, so this reaches the
         // length check that follows opening.
         f.secret_protected_hex = "\"" + fake_blob_hex(std::string(kSeedHex).substr(0, 62)) + "\"";
       },
       "korumalı anahtar 32 bayt değil"},
      {"protected secret not hex", [](Fields& f) { f.secret_protected_hex = "\"0\""; },
       "Odd number of digits"},
      {"version 1 without secret",
       [](Fields& f) {
         f.version = "1";
         // In version 1 a secret that is left out is reported as having the wrong length, not as a
         // missing field, unlike created_unix_ms further down.
         f.secret_key_hex.reset();
       },
       "anahtar 32 bayt değil"},
      {"key of another pair",
       [](Fields& f) { f.public_key_hex = std::string("\"") + kOtherPublicHex + "\""; },
       "açık anahtar gizli anahtarla eşleşmiyor"},
      {"repeated display_id", [](Fields& f) { f.extra = R"(,"display_id":"123456789")"; },
       "duplicate field `display_id`"},
      {"missing created_unix_ms", [](Fields& f) { f.created_unix_ms.reset(); },
       "missing field `created_unix_ms`"},
      {"string version", [](Fields& f) { f.version = "\"2\""; },
       "invalid type: string \"2\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f;
    c.change(f);
    put(f.text());
    auto r = load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AuthError::Kind::IdentityCorrupt);
    // For these cases only the part before the star is compared, since the rest is worded by the
    // protector.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(r.error().text().starts_with(c.error.substr(0, c.error.size() - 1)))
          << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
    // Building the text again from the same fields gives exactly what was put there, so this
    // compares the file with its content before the load.
    EXPECT_EQ(read_file(path_), f.text());
  }

  // Document-level faults.
  const std::string good = Fields{}.text();
  // In order: a byte order mark, a stray character after the object, two objects in a row, an
  // empty file, an array instead of an object, and an object that is cut off. The empty file
  // matters most: it exists, so it is corrupt and not a reason to create a new identity.
  for (const std::string& text : {"\xEF\xBB\xBF" + good, good + "x", good + good, std::string(),
                                  std::string("[]"), std::string("{\"version\":2")}) {
    SCOPED_TRACE(text);
    put(text);
    auto r = load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AuthError::Kind::IdentityCorrupt);
    EXPECT_EQ(read_file(path_), text);
  }
}

TEST_F(IdentityFile, UnreadableFileIsAnIoErrorNotANewIdentity) {
  // A folder where the file should be.
  fs::create_directories(path_);
  auto r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AuthError::Kind::IdentityIo);
  EXPECT_EQ(r.error().path(), path_);
  EXPECT_EQ(fmt_auth_error(r.error()), "identity io " + path_.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(path_));
  // Clears the folder away so that put can write a real file at the same path.
  fs::remove_all(path_);

  // Not UTF-8.
  put("{\"version\":2,\"display_id\":\"\xff\"}");
  r = load();
  ASSERT_FALSE(r.has_value());
  // The byte 0xff can never occur in UTF-8. The fault is reported as a read error, not as a
  // corrupt identity, although the text around it looks like JSON.
  EXPECT_EQ(fmt_auth_error(r.error()),
            "identity io " + path_.string() + ": stream did not contain valid UTF-8");

  // A file where a folder of the path should be: the path cannot even be examined.
  const fs::path blocked = dir_ / "plain-file" / "device-identity.json";
  write_file(dir_ / "plain-file", "x");
  // Here a parent in the path is an ordinary file, so looking up the path fails in a different way
  // from a file that is simply absent. Treating the two alike would start creating a new identity.
  r = load_or_create_identity(blocked, protector_, clock_, random_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AuthError::Kind::IdentityIo);
  EXPECT_EQ(r.error().path(), blocked);
  // None of the loads so far asked for a secret to be protected, which shows that no new identity
  // was even begun.
  EXPECT_EQ(protector_.protect_calls(), 0);
}

TEST_F(IdentityFile, CreationFailuresWriteNothing) {
  // The folder cannot be made: a dangling link stands where it should be.
  fs::create_symlink(dir_ / "missing" / "target", dir_ / "link");
  const fs::path under_link = dir_ / "link" / "sub" / "device-identity.json";
  auto r = load_or_create_identity(under_link, protector_, clock_, random_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AuthError::Kind::IdentityIo);
  // The error names the folder that could not be made, not the identity file.
  EXPECT_EQ(r.error().path(), under_link.parent_path());

  protector_.fail_protect("Access is denied. (0x00000005)");
  r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "DPAPI koruma: Access is denied. (0x00000005)");
  // Lifts the refusal first; otherwise the next load would stop at it again and never reach the
  // check for empty output.
  protector_.fail_protect(std::nullopt);
  protector_.return_empty(true);
  r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "DPAPI boş çıktı");
  // Protection failed in both loads, yet the folder checked below is there, so it is made before
  // the secret is protected.
  EXPECT_FALSE(fs::exists(path_));
  // Nothing but the folder was left behind, not even a temporary file.
  EXPECT_TRUE(fs::is_empty(path_.parent_path()));
}

TEST(IdentityDisplayId, NormalizeFormatDerive) {
  struct Norm {
    const char* in;
    std::optional<std::string> out;
  } norms[] = {
      {"123 456 789", "123456789"},
      {"123-456-789", "123456789"},
      {" 1 2 3\t4-5-6 7 8 9\n", "123456789"},
      {"012345678", std::nullopt},
      {"1234567890", std::nullopt},
      {"12345678", std::nullopt},
      {"١٢٣٤٥٦٧٨٩", std::nullopt},           // Arabic-Indic digits are dropped
      {"１２３４５６７８９", std::nullopt},  // full-width digits are dropped
      {"12345678９9", "123456789"},
      {"", std::nullopt},
  };
  // What counts is the ASCII digits left after dropping the rest: nine of them, the first not 0.
  // In "12345678９9" the wide 9 is dropped, which leaves eight digits plus the final 9 and so a
  // valid ID, whereas a string of nothing but wide digits leaves none.
  for (const auto& n : norms) {
    SCOPED_TRACE(n.in);
    EXPECT_EQ(normalize_display_id(n.in), n.out);
  }
  struct Fmt {
    const char* in;
    const char* out;
  } fmts[] = {{"123456789", "123 456 789"},
              {"012345678", "012 345 678"},
              {"12345678", "12345678"},
              {"1234a6789", "1234a6789"},
              {"", ""},
              {"123 456 789", "123 456 789"}};
  // Formatting groups nine ASCII digits in threes without applying the rule about a leading 0.
  // Other text comes back unchanged, so formatting an ID twice does no harm.
  for (const auto& f : fmts) {
    SCOPED_TRACE(f.in);
    EXPECT_EQ(format_display_id(f.in), f.out);
  }

  core::SeededRandom random(7);
  // Checks a property over many keys instead of fixed values: the derived ID is always well
  // formed, and the same key gives the same ID each time.
  for (int i = 0; i < 200; ++i) {
    std::array<std::uint8_t, 32> key{};
    random.fill(key);
    const std::string id = derive_display_id(key);
    ASSERT_TRUE(is_display_id(id)) << id;
    ASSERT_EQ(derive_display_id(key), id);
  }
  // Pinned: IDs made by other installations must keep matching.
  auto pub = hex_bytes(kPublicHex);
  EXPECT_EQ(derive_display_id(std::span<const std::uint8_t, 32>(pub.data(), 32)), "869708722");
}

TEST(IdentityDisplayId, FingerprintIsTheDigestPrefix) {
  const std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(key_fingerprint(zeros), "66687aadf862bd77");  // SHA-256 of 32 zero bytes
  auto pub = hex_bytes(kPublicHex);
  const std::string fp = key_fingerprint(std::span<const std::uint8_t, 32>(pub.data(), 32));
  // Sixteen hex digits are the first 8 bytes of the digest. It is taken over the 32 raw key bytes,
  // not over their hex text.
  EXPECT_EQ(fp, core::hex_encode(core::sha256(pub)).substr(0, 16));
}

TEST(IdentitySecrets, WipingAndRevealing) {
  std::array<std::uint8_t, 32> key;
  // Filled with a non-zero value so that the zeros checked afterwards can only come from the wipe.
  key.fill(0xAB);
  zeroize_key32(key);
  EXPECT_EQ(key, (std::array<std::uint8_t, 32>{}));

  auto seed = hex_bytes(kSeedHex);
  Secret32 a{std::span<const std::uint8_t, 32>(seed.data(), 32)};
  Secret32 b = std::move(a);
  EXPECT_EQ(a, Secret32{});  // NOLINT(bugprone-use-after-move): the moved-from secret is wiped
  // The counterpart of the check above: the new owner must hold something other than an empty
  // secret, so the move did not simply wipe both.
  EXPECT_NE(b, Secret32{});

  platform::FakeDataProtector protector;
  // Contains letters that take two bytes in UTF-8, so the round trip also covers text outside
  // ASCII.
  const std::string secret = "hesap-sırrı";
  const std::vector<std::uint8_t> secret_bytes(secret.begin(), secret.end());
  const std::string blob = core::hex_encode(*protector.protect(secret_bytes));
  // The prefix decides how the rest is read: "dpapi:" is opened by the protector and "plain:" is
  // only decoded from hex. The last case holds the right bytes but no prefix and is refused, so
  // the form is never guessed. "plain:f" fails earlier than "plain:ff", as half a byte cannot be
  // decoded at all.
  struct Case {
    std::string stored;
    std::optional<std::string> revealed;
  } cases[] = {
      {"dpapi:" + blob, secret},
      {"plain:" + core::hex_encode(secret_bytes), secret},
      {"plain:ff", std::nullopt},  // not UTF-8
      {"plain:f", std::nullopt},
      {"dpapi:00", std::nullopt},  // not a blob of this user
      {core::hex_encode(secret_bytes), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(reveal_stored_secret(protector, c.stored), c.revealed);
  }
}

}  // namespace
}  // namespace hv::authentication
