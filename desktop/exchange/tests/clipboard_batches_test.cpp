/*
 * Checks how copied paths become an OutgoingBatch: which files are taken, in which order, under
 * which root names, and when the whole copy is refused. Each test but the preview one builds a
 * real tree in a TempDir, passes the copied paths to build_clipboard_batch and compares entries,
 * roots and total_bytes, or the error. The preview test fills a batch by hand instead, as the two
 * preview functions need no files on disk.
 */
#include "desktop/exchange/clipboard_batches.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace hv::desktop {
namespace {

namespace fs = std::filesystem;
using core::test_support::TempDir;
using core::test_support::write_file;

void sparse_file(const fs::path& path, std::uint64_t size) {
  // The file must exist before resize_file can grow it. Growing writes no data, so on a file
  // system with sparse files a 1 GiB file costs almost no disk space or time.
  write_file(path, "");
  fs::resize_file(path, size);
}

TEST(ClipboardBatches, PreviewsNameThreeAndCountTheRest) {
  // A MB here is 1024 * 1024 bytes: 1'572'864 / 1'048'576 gives 1.5, and 10 bytes round down to
  // 0.0. The count covers every item, while the names stop after three and "…" stands for the
  // rest.
  const struct {
    std::vector<std::string> roots;
    std::uint64_t bytes;
    std::string files;
    std::string items;
  } cases[] = {
      {{"a.txt"}, 10, "1 dosya (0.0 MB): a.txt", "1 öğe: a.txt"},
      {{"a", "b", "c"}, 1'572'864, "3 dosya (1.5 MB): a, b, c", "3 öğe: a, b, c"},
      {{"a", "b", "c", "d"}, 0, "4 dosya (0.0 MB): a, b, c, …", "4 öğe: a, b, c, …"},
      {{"a", "b", "c", "d", "e"}, 0, "5 dosya (0.0 MB): a, b, c, …", "5 öğe: a, b, c, …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    OutgoingBatch batch;
    batch.roots = c.roots;
    // The file count comes from entries and the names from roots, so one default entry per root is
    // enough for the expected text.
    batch.entries.resize(c.roots.size());
    batch.total_bytes = c.bytes;
    EXPECT_EQ(batch_files_preview(batch), c.files);
    std::vector<fs::path> paths;
    for (const auto& root : c.roots) paths.push_back(fs::path("/tmp/pano") / root);
    EXPECT_EQ(clipboard_items_preview(paths), c.items);
  }
}

TEST(ClipboardBatches, WalksFoldersInNameOrderAndLeavesOutLinksAndEmptyFiles) {
  TempDir dir;
  write_file(dir.path() / "Docs" / "b.txt", "b");
  write_file(dir.path() / "Docs" / "B.txt", "B");
  write_file(dir.path() / "Docs" / "Old" / "x.bin", "xx");
  write_file(dir.path() / "Docs" / "empty", "");
  fs::create_directories(dir.path() / "Docs" / "Nothing");
  fs::create_symlink(dir.path() / "Docs" / "b.txt", dir.path() / "Docs" / "link");
  write_file(dir.path() / "one.txt", "1");
  write_file(dir.path() / "zero.txt", "");
  fs::create_symlink(dir.path() / "one.txt", dir.path() / "one-link");
  fs::create_directories(dir.path() / "Empty");
  const std::vector<fs::path> copied{dir.path() / "Docs", dir.path() / "zero.txt",
                                     dir.path() / "one-link", dir.path() / "one.txt",
                                     dir.path() / "Empty"};
  auto batch = build_clipboard_batch(copied, {});
  ASSERT_TRUE(batch) << batch.error();
  std::vector<std::string> walked;
  for (const auto& e : batch->entries) {
    walked.push_back(e.rel_dir + "|" + e.path.filename().string() + "|" + std::to_string(e.size));
  }
  // Names sort by byte value, so capitals come before small letters: B.txt, Old, b.txt. A folder
  // is walked at its own place in that order, which puts x.bin between the two files.
  EXPECT_EQ(walked, (std::vector<std::string>{"Docs|B.txt|1", "Docs/Old|x.bin|2", "Docs|b.txt|1",
                                              "|one.txt|1"}));
  // zero.txt and one-link yield no entry and lose their root too, but the folder Empty stays a
  // root without holding any file. The sizes add up as 1 + 2 + 1 + 1 = 5.
  EXPECT_EQ(batch->roots, (std::vector<std::string>{"Docs", "one.txt", "Empty"}));
  EXPECT_EQ(batch->total_bytes, 5u);
}

TEST(ClipboardBatches, ThePrivateFoldersAndWhatTheyHoldAreLeftOut) {
  TempDir dir;
  write_file(dir.path() / "share" / "a.txt", "a");
  write_file(dir.path() / "share" / "halvernis" / "KUP7" / "data" / "device-identity.json", "s");
  write_file(dir.path() / "share" / "velmarot-keys" / "user.key", "k");
  // A file that a link directly inside a private folder names: a peer's pull of it is
  // refused, and so is its copy, in a copied folder or by itself.
  write_file(dir.path() / "share" / "linked.txt", "l");
  fs::create_symlink(dir.path() / "share" / "linked.txt",
                     dir.path() / "share" / "velmarot-keys" / "settings");
  const std::vector<fs::path> own{dir.path() / "share" / "halvernis",
                                  dir.path() / "share" / "velmarot-keys"};
  const std::vector<fs::path> copied{
      dir.path() / "share", dir.path() / "share" / "velmarot-keys" / "user.key",
      dir.path() / "share" / "halvernis" / "KUP7", dir.path() / "share" / "linked.txt"};
  auto batch = build_clipboard_batch(copied, PrivateFolders(own));
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->entries.size(), 1u);
  EXPECT_EQ(batch->entries[0].path, dir.path() / "share" / "a.txt");
  // The other three copied paths leave no root behind, so the preview cannot name them either.
  EXPECT_EQ(batch->roots, std::vector<std::string>{"share"});
}

TEST(ClipboardBatches, LimitsAreOneThousandFilesAndTwoGibibytes) {
  TempDir dir;
  // The limit is inclusive: 1000 files pass, and the file added below makes 1001, which refuses
  // the whole batch instead of cutting it short.
  for (int i = 0; i < 1000; ++i) write_file(dir.path() / "many" / std::to_string(i), "x");
  const std::vector<fs::path> many{dir.path() / "many"};
  EXPECT_EQ(build_clipboard_batch(many, {})->entries.size(), 1000u);
  write_file(dir.path() / "many" / "one-more", "x");
  EXPECT_EQ(build_clipboard_batch(many, {}).error(), kBatchTooBig);

  // Two halves sum to exactly kMaxBatchBytes, which still passes. The one byte of "c" then takes
  // the total over the limit while the file count is only 3.
  sparse_file(dir.path() / "big" / "a", kMaxBatchBytes / 2);
  sparse_file(dir.path() / "big" / "b", kMaxBatchBytes / 2);
  const std::vector<fs::path> big{dir.path() / "big"};
  EXPECT_EQ(build_clipboard_batch(big, {})->total_bytes, kMaxBatchBytes);
  sparse_file(dir.path() / "big" / "c", 1);
  EXPECT_EQ(build_clipboard_batch(big, {}).error(), kBatchTooBig);
}

}  // namespace
}  // namespace hv::desktop
