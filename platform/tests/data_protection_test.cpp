#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fake/fake_data_protector.hpp"
#include "testing/temp_dir.hpp"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

class PlatformDataProtection : public ::testing::Test {
 protected:
  core::test_support::TempDir tmp_;
  // Must stay declared after tmp_: members are initialised in declaration order, and this refers
  // to the path tmp_ holds.
  const fs::path& root_ = tmp_.path();
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions to compare with values such as
    // 0600.
    return st.st_mode & 0777;
  }
  const std::vector<std::uint8_t> secret_ = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                             12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                             23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
};

TEST_F(PlatformDataProtection, RoundTripWithPrivateKeyFile) {
  const fs::path dir = root_ / "nested" / "keys";
  auto p = make_user_key_protector(dir);
  auto blob = p->protect(secret_);
  ASSERT_TRUE(blob.has_value()) << blob.error().text;
  // For the 32-byte secret this is 32 + 33 = 65 bytes, so a change to the blob's layout shows up
  // here.
  EXPECT_EQ(blob->size(), secret_.size() + 5 + 12 + 16);
  EXPECT_EQ(std::search(blob->begin(), blob->end(), secret_.begin(), secret_.end()), blob->end());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "user.key"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "user.key"), 32u);

  // A second protector over the same folder (the next start) reads the same key.
  auto again = make_user_key_protector(dir)->unprotect(*blob);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(*again, secret_);
  // Fresh nonce per blob.
  EXPECT_NE(*p->protect(secret_), *blob);
}

TEST_F(PlatformDataProtection, RefusesForeignDamagedOrKeylessBlobs) {
  auto mine = make_user_key_protector(root_ / "a");
  auto theirs = make_user_key_protector(root_ / "b");
  auto blob = *mine->protect(secret_);
  // Makes the second key exist. Without it the "other user's key" case would fail for want of a
  // key and would not show that a different key is refused.
  ASSERT_TRUE(theirs->protect(secret_).has_value());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    DataProtector* protector;
  };
  std::vector<std::uint8_t> flipped = blob;
  // Flips the lowest bit of byte 32 of 65, in the middle of the blob, so a single changed bit must
  // be enough for refusal.
  flipped[flipped.size() / 2] ^= 1;
  std::vector<Case> cases = {
      {"other user's key", blob, theirs.get()},
      {"altered byte", flipped, mine.get()},
      {"cut short", std::vector<std::uint8_t>(blob.begin(), blob.begin() + 20), mine.get()},
      {"empty", {}, mine.get()},
      {"not a blob", secret_, mine.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.protector->unprotect(c.blob);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().text.empty());
  }
  // Unprotecting never creates a key: without one the blob is simply unreadable.
  auto fresh = make_user_key_protector(root_ / "c");
  EXPECT_FALSE(fresh->unprotect(blob).has_value());
  // Not even the folder may appear, so a failed unprotect leaves no trace on disk.
  EXPECT_FALSE(fs::exists(root_ / "c"));
}

TEST_F(PlatformDataProtection, UnusableKeyLocationsFail) {
  // A file where the folder should be, and a folder where the key file should be.
  std::ofstream(root_ / "file") << "x";
  // The inner folder keeps user.key from being empty, so a plain rmdir could not clear it out of
  // the way.
  fs::create_directories(root_ / "dir" / "user.key" / "inner");
  for (const fs::path& dir : {root_ / "file" / "keys", root_ / "dir"}) {
    SCOPED_TRACE(dir.string());
    auto r = make_user_key_protector(dir)->protect(secret_);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find("os error"), std::string::npos) << r.error().text;
  }
  // A key file of the wrong size is never silently replaced.
  fs::create_directories(root_ / "short");
  std::ofstream(root_ / "short" / "user.key") << "too short";
  EXPECT_FALSE(make_user_key_protector(root_ / "short")->protect(secret_).has_value());
  // The nine characters of "too short" are still there. Replacing the file would make every blob
  // protected with the earlier key unreadable.
  EXPECT_EQ(fs::file_size(root_ / "short" / "user.key"), 9u);
}

TEST_F(PlatformDataProtection, DefaultFolderFollowsXdgThenHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate what getenv returned. An unset variable
  // is saved as empty text, so the restore below tests the pointers, not the copies.
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(default_protection_key_dir(), fs::path("/x/data/velmarot-keys"));
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_protection_key_dir(), fs::path("/home/u/.local/share/velmarot-keys"));
  if (old_xdg)
    ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  if (old_home)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(PlatformFakeDataProtection, FailsAndEmptiesOnDemand) {
  FakeDataProtector fake("alice");
  const std::vector<std::uint8_t> data = {9, 8, 7};
  auto blob = *fake.protect(data);
  EXPECT_EQ(*fake.unprotect(blob), data);
  EXPECT_FALSE(FakeDataProtector("bob").unprotect(blob).has_value());

  fake.fail_protect("Access is denied. (0x00000005)");
  EXPECT_EQ(fake.protect(data).error().text, "Access is denied. (0x00000005)");
  // Clears the injected failure. The empty result that follows is a success with no bytes, which
  // callers must tell apart from an error.
  fake.fail_protect(std::nullopt);
  fake.return_empty(true);
  EXPECT_TRUE(fake.protect(data)->empty());
  EXPECT_TRUE(fake.unprotect(blob)->empty());
  fake.return_empty(false);
  fake.fail_unprotect("bad");
  EXPECT_EQ(fake.unprotect(blob).error().text, "bad");
}

}  // namespace
}  // namespace hv::platform
