/*
 * Builds small folder trees on disk and checks the listings made from them, once for the user's
 * own browsing and once for paths a peer sends. The local tests go through order, sizes, times,
 * odd names, the blank path that stands for a root listing, and the two limits that cut a listing
 * short. The peer test adds rules on how a path is spelled and keeps the program's own folders
 * closed. Errors are compared as the Turkish text the user sees.
 */
#include "desktop/exchange/folder_browsing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/json.hpp"
#include "desktop/exchange/file_transfers.hpp"
#include "testing/temp_dir.hpp"

namespace hv::desktop {
namespace {

using core::test_support::TempDir;
using core::test_support::write_file;

std::vector<std::string> names(const DirListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.name);
  return out;
}

TEST(FolderBrowsing, ListsFoldersFirstThenNamesWithoutCase) {
  TempDir dir;
  write_file(dir / "m", "1");
  write_file(dir / "B", "22");
  write_file(dir / "a", "333");
  std::filesystem::create_directories(dir / "zeta");
  std::filesystem::create_directory_symlink(dir / "zeta", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  // The blanks around the path must be trimmed, since the listing's path is compared with the bare
  // one.
  const DirListing l = list_local_dir("  " + dir.path().string() + "\t");
  EXPECT_EQ(l.path, dir.path().string());
  EXPECT_EQ(l.parent, dir.path().parent_path().string());
  EXPECT_FALSE(l.error);
  EXPECT_FALSE(l.truncated);
  // Byte order would put "B" before "a". The two links sort among the files, and the dangling one
  // is listed rather than dropped.
  EXPECT_EQ(names(l), (std::vector<std::string>{"zeta", "a", "B", "dangling", "link", "m"}));
  const auto& link = l.entries[4];
  EXPECT_FALSE(link.is_dir);  // a link to a folder is not a folder here
  EXPECT_EQ(link.path, (dir / "link").string());
  EXPECT_EQ(l.entries[1].size, 3u);
  EXPECT_EQ(l.entries[0].size, 0u);
  // Guards the unit: a current time in seconds would be about a thousand times too small to pass.
  EXPECT_GT(l.entries[1].modified_ms, 1'600'000'000'000u);
}

TEST(FolderBrowsing, OldAndOddEntries) {
  TempDir dir;
  write_file(dir / "old", "x");
  // UTIME_OMIT leaves the access time alone; the modification time becomes five seconds before
  // 1970. The listing must give 0 for it, as a negative time put in an unsigned field would wrap
  // to a huge one.
  const timespec times[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), times, 0), 0);
  // A name that is not UTF-8 is shown with the replacement character.
  const std::string raw = (dir.path() / "bad\xff.txt").string();
  std::ofstream(raw) << "y";
  const DirListing l = list_local_dir(dir.path().string());
  ASSERT_EQ(l.entries.size(), 2u);
  EXPECT_EQ(l.entries[0].name, "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(l.entries[1].modified_ms, 0u);
  EXPECT_NO_THROW((void)core::write_json(to_json(l)));
}

TEST(FolderBrowsing, MissingFolderAndRootListing) {
  TempDir dir;
  const DirListing missing = list_local_dir((dir / "none").string());
  EXPECT_EQ(missing.error, "Bulunamadı.");
  EXPECT_TRUE(missing.entries.empty());
  write_file(dir / "file", "x");
  // A path that names a file gets the same answer as one where nothing stands.
  EXPECT_EQ(list_local_dir((dir / "file").string()).error, "Bulunamadı.");

  std::filesystem::create_directories(dir / "home" / "Documents");
  std::filesystem::create_directories(dir / "home" / "Desktop");
  const char* old_home = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (dir / "home").c_str(), 1);
  const DirListing root = list_local_dir(" ");
  // Put back before the checks, because a failing ASSERT_EQ leaves the test at once and later
  // tests would see the temporary home.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(root.path, "");
  EXPECT_FALSE(root.parent);
  ASSERT_EQ(names(root), (std::vector<std::string>{"Desktop", "Documents", "home", "/"}));
  EXPECT_EQ(root.entries[2].path, (dir / "home").string());
  for (const auto& e : root.entries) {
    EXPECT_TRUE(e.is_dir);
    EXPECT_EQ(e.modified_ms, 0u);
  }
  EXPECT_FALSE(list_local_dir("/").parent);
}

TEST(FolderBrowsing, LargeFolderIsCutAndSaysSo) {
  TempDir dir;
  // Exactly 1,500 entries still count as whole; the next file sets the flag while the count stays
  // at 1,500.
  for (int i = 0; i < 1500; ++i) write_file(dir / ("f" + std::to_string(i)), "");
  const DirListing whole = list_local_dir(dir.path().string());
  EXPECT_EQ(whole.entries.size(), 1500u);
  EXPECT_FALSE(whole.truncated);
  write_file(dir / "one-more", "");
  const DirListing cut = list_local_dir(dir.path().string());
  EXPECT_EQ(cut.entries.size(), 1500u);
  EXPECT_TRUE(cut.truncated);
  EXPECT_TRUE(std::is_sorted(cut.entries.begin(), cut.entries.end(), dir_entry_order));
}

TEST(FolderBrowsing, LongNamesAreCutByBytesSoTheAnswerFitsOneMessage) {
  TempDir dir;
  // 1,400 names of 250 bytes: the count fits, the bytes do not.
  for (int i = 0; i < 1400; ++i) {
    // Starting at 1000 keeps each number at four digits (1000 to 2399), so a name is 4 + 246 = 250
    // bytes and all of them together 350,000.
    const std::string n = std::to_string(1000 + i);
    write_file(dir / (n + std::string(246, 'x')), "");
  }
  DirListing l = list_local_dir(dir.path().string());
  EXPECT_TRUE(l.truncated);
  EXPECT_LT(l.entries.size(), 1400u);
  l.request_id = new_transfer_id();
  auto frame = encode_file_control(file_control::Listing{l});
  ASSERT_TRUE(frame);
  EXPECT_LT(frame->size(), 350'000u);
}

TEST(FolderBrowsing, PeerPathsAreCanonicalWithoutLinksAndOutsideOwnFolders) {
  TempDir dir;
  write_file(dir / "data" / "device-identity.json", "secret");
  write_file(dir / "shared" / "a.txt", "a");
  std::filesystem::create_directory_symlink(dir / "shared", dir / "via");
  const ProgramFolderSource own = [folders = std::make_shared<const PrivateFolders>(
                                       std::vector{dir / "data"})] { return folders; };
  // No error means the folder is listed. One trailing slash is accepted, but "..", a double slash,
  // a relative path or a link is refused. "shared//x" does not exist, yet it is refused rather
  // than reported missing, so spelling decides before existence does.
  struct Case {
    std::string path;
    std::optional<std::string> error;
  } cases[] = {
      {(dir / "shared").string(), std::nullopt},
      {(dir / "shared").string() + "/", std::nullopt},
      {(dir / "via").string(), "Erişim izni yok."},
      {(dir / "data").string(), "Erişim izni yok."},
      {(dir / "data").string() + "/", "Erişim izni yok."},
      {(dir / "shared" / ".." / "data").string(), "Erişim izni yok."},
      {(dir / "shared").string() + "//x", "Erişim izni yok."},
      {"shared", "Erişim izni yok."},
      {(dir / "none").string(), "Bulunamadı."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const DirListing l = list_peer_dir(c.path, own);
    EXPECT_EQ(l.error, c.error);
    if (!c.error) {
      EXPECT_EQ(names(l), std::vector<std::string>{"a.txt"});
    }
  }
  // The folder holding the data folder lists it by name, but does not open it.
  EXPECT_FALSE(list_peer_dir(dir.path().string(), own).error);
}

}  // namespace
}  // namespace hv::desktop
