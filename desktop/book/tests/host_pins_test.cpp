/*
 * Takes a pin store over its bound, through a save and reload, and past files it cannot accept,
 * then checks key normalisation and fingerprints. The tests pass in small made-up times, so which
 * pin is least recently used depends on no clock. Tests that touch the disk work in temporary
 * folders of their own.
 */
#include "desktop/book/host_pins.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace hv::desktop {
namespace {

namespace fs = std::filesystem;
using core::test_support::read_file;
using core::test_support::TempDir;
using core::test_support::write_file;

// Adding to 100000000 keeps the code at nine digits without a leading zero, which loading a pin
// file would refuse.
std::string pinned_code(int n) { return std::to_string(100000000 + n); }
// Right-aligns the decimal digits in 64 zeros, so `key(12)` is 62 zeros and then "12". Decimal
// digits are valid lower-case hex too; `n` must not be negative, as a minus sign is not.
std::string key(int n) {
  std::string k(64, '0');
  const std::string digits = std::to_string(n);
  k.replace(64 - digits.size(), digits.size(), digits);
  return k;
}

TEST(HostPinStore, BeyondItsBoundTheLeastRecentlyUsedPinGoes) {
  HostPinStore store;
  // Pin `i` is last used at `i + 10`, so the loop leaves the store exactly full, with code 0 the
  // oldest at time 10 and code 1 next at 11.
  for (int i = 0; i < static_cast<int>(kMaxHostPins); ++i) {
    store.pin(pinned_code(i), key(i), static_cast<core::uint128>(i + 10));
  }
  // The oldest pin was used lately: the next oldest goes instead.
  ASSERT_EQ(store.use(pinned_code(0), 1'000'000), key(0));
  store.pin(pinned_code(kMaxHostPins), key(1), 1'000'001);
  EXPECT_EQ(store.size(), kMaxHostPins);
  EXPECT_NE(store.find(pinned_code(0)), nullptr);
  EXPECT_EQ(store.find(pinned_code(1)), nullptr);
  EXPECT_NE(store.find(pinned_code(kMaxHostPins)), nullptr);
  // Re-pinning a known code replaces nothing else.
  store.pin(pinned_code(2), key(3), 1'000'002);
  EXPECT_EQ(store.size(), kMaxHostPins);
  EXPECT_EQ(store.find(pinned_code(2))->host_key_hex, key(3));
  // The first-seen time is still 2 + 10 = 12: re-pinning changes the key but not when the code was
  // first pinned.
  EXPECT_EQ(store.find(pinned_code(2))->first_seen_unix_ms, 12u);
}

TEST(HostPinStore, SavesAndLoadsEveryPin) {
  TempDir dir;
  // The "data" folder does not exist yet, so loading starts from no file and saving has to create
  // the folder.
  const fs::path path = dir.path() / "data" / "host-pins.json";
  auto store = HostPinStore::load(path);
  ASSERT_TRUE(store);
  store->pin(pinned_code(5), key(5), 50);
  store->pin(pinned_code(1), key(1), 10);
  ASSERT_TRUE(store->save());
  auto again = HostPinStore::load(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sorted(), store->sorted());
  EXPECT_TRUE(read_file(path).starts_with("{\n  \"version\": 1,"));
}

// Whatever is wrong with the file, it is kept aside for the user and the store starts
// empty; a second unreadable file does not replace the first backup.
TEST(HostPinStore, AnUnreadableFileIsSetAside) {
  const std::string good_pin = R"({"displayId":")" + pinned_code(1) + R"(","hostKeyHex":")" +
                               key(1) + R"(","firstSeenUnixMs":1,"lastUsedUnixMs":1})";
  // One bad pin condemns the whole file. The upper-case key is proper hex that `canonical_key_hex`
  // would accept, but the file must already hold the lower-case form.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not json", "{"},
      {"other version", R"({"version":2,"pins":[]})"},
      {"missing member", R"({"version":1})"},
      {"bad code", R"({"version":1,"pins":[{"displayId":"012345678","hostKeyHex":")" + key(1) +
                       R"(","firstSeenUnixMs":1,"lastUsedUnixMs":1}]})"},
      {"upper-case key", R"({"version":1,"pins":[{"displayId":")" + pinned_code(1) +
                             R"(","hostKeyHex":")" + std::string(64, 'A') +
                             R"(","firstSeenUnixMs":1,"lastUsedUnixMs":1}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "host-pins.json";
    write_file(path, R"({"version":1,"pins":[)" + good_pin + "]}");
    // `+=` extends a temporary copy of the path without adding a separator, so `path` itself stays
    // as it was. With ".bak" taken, the unreadable file must go to ".bak.1".
    write_file(fs::path(path) += ".bak", "earlier backup");
    write_file(path, c.text);
    auto store = HostPinStore::load(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), 0u);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(fs::path(path) += ".bak"), "earlier backup");
    EXPECT_EQ(read_file(fs::path(path) += ".bak.1"), c.text);
  }
}

// Loading treats the folder as no pin file rather than as a read failure; the save then fails
// because a file cannot be renamed over a folder.
TEST(HostPinStore, AFolderInPlaceOfTheFileIsNoPinFileAndCannotBeWritten) {
  TempDir dir;
  const fs::path path = dir.path() / "host-pins.json";
  fs::create_directories(path);
  auto store = HostPinStore::load(path);
  ASSERT_TRUE(store);
  store->pin(pinned_code(1), key(1), 1);
  EXPECT_FALSE(store->save());
}

TEST(HostKeyFingerprint, SixteenHexDigitsOfTheKeysDigest) {
  // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
  EXPECT_EQ(host_key_fingerprint(std::string(64, '0')), "66687aadf862bd77");
  EXPECT_EQ(host_key_fingerprint(std::string(64, 'A')), host_key_fingerprint(std::string(64, 'a')));
  // 62 digits are only 31 bytes. The next text has the right length but starts with letters that
  // are not hex.
  EXPECT_FALSE(host_key_fingerprint(std::string(62, '0')));
  EXPECT_FALSE(host_key_fingerprint("zz" + std::string(62, '0')));
  EXPECT_EQ(canonical_key_hex(std::string(64, 'B')), std::string(64, 'b'));
}

}  // namespace
}  // namespace hv::desktop
