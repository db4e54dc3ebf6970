/*
 * Checks reading and atomic writing of files against a real temporary directory. Reads are tested
 * with links, folders and a fifo in the place of a file, writes with new, existing and linked
 * targets. Both keep expected situations, such as no file or a target already there, in the result
 * value and leave the error side for real failures.
 */
#include "core/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.hpp"

namespace hv::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The result has two layers: an error if reading failed, and an empty optional if there is no
// regular file to read. Each row here must succeed in the outer layer, even "file/below", whose
// parent is a file and not a folder.
TEST(CoreFileIo, ReadRegularFileTellsNothingFromFailure) {
  TempDir dir;
  write_file(dir / "file", "content");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  struct Case {
    const char* name;
    // Decides whether a link to a regular file is read through or treated as if nothing were
    // there.
    Links links;
    std::optional<std::string> expect;
  } cases[] = {
      {"file", Links::Follow, "content"},       {"link", Links::Follow, "content"},
      {"link", Links::Refuse, std::nullopt},    {"folder", Links::Follow, std::nullopt},
      {"fifo", Links::Follow, std::nullopt},  // never blocks waiting for a writer
      {"missing", Links::Follow, std::nullopt}, {"file/below", Links::Follow, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_regular_file(dir / c.name, c.links);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.expect);
  }
}

TEST(CoreFileIo, AtomicWriteKeepsOrReplacesWithoutFollowingLinks) {
  TempDir dir;
  write_file(dir / "outside", "outside");
  write_file(dir / "existing", "old");
  fs::create_symlink(dir / "outside", dir / "link");

  EXPECT_EQ(write_file_atomically(dir / "new", "fresh", Existing::Keep), WriteOutcome::Written);
  EXPECT_EQ(read_file(dir / "new"), "fresh");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. The new file must be readable and writable by
  // its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With Keep an existing target is an ordinary outcome, not an error, and its content stays.
  EXPECT_EQ(write_file_atomically(dir / "existing", "x", Existing::Keep),
            WriteOutcome::TargetExists);
  EXPECT_EQ(read_file(dir / "existing"), "old");
  EXPECT_EQ(write_file_atomically(dir / "existing", "new", Existing::Replace),
            WriteOutcome::Written);
  EXPECT_EQ(read_file(dir / "existing"), "new");

  // Replacing a link replaces the link itself; what it pointed at is untouched.
  EXPECT_EQ(write_file_atomically(dir / "link", "via", Existing::Replace), WriteOutcome::Written);
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "outside"), "outside");

  // Missing parent folders are not created on the way.
  auto into_missing = write_file_atomically(dir / "no/such/file", "x", Existing::Replace);
  ASSERT_FALSE(into_missing.has_value());
  EXPECT_EQ(into_missing.error(), std::errc::no_such_file_or_directory);

  // Only the written files remain: no temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The four are outside, existing, link and new; the refused write into no/such/file adds
  // nothing.
  EXPECT_EQ(entries, 4u);
}

TEST(CoreFileIo, TextFileErrorsNameThePath) {
  TempDir dir;
  // No path and no file at the path both mean "nothing configured", not an error.
  EXPECT_EQ(read_optional_text_file(std::nullopt), std::nullopt);
  EXPECT_EQ(read_optional_text_file(dir / "none"), std::nullopt);
  // 0x80 is a continuation byte with no lead byte, so it cannot be valid UTF-8.
  write_file(dir / "bad", "\x80");
  auto bad = read_optional_text_file(dir / "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (dir / "bad").string() + " (stream did not contain valid UTF-8)");
}

}  // namespace
}  // namespace hv::core
