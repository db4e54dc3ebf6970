#include "platform/layout_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;
using core::test_support::TempDir;
using core::test_support::write_file;

Layout layout_at(const std::string& root) {
  return {{"HOME", root + "/home"}, {"XDG_DATA_HOME", root + "/data"}};
}

const auto kAllInUse = [](const Layout&) { return true; };

// Starts at once, each in a thread of its own with its own lock descriptor, as copies
// started together: every layout lands, none overwrites another's.
TEST(LayoutRecord, EveryOneOfManyStartsAtOnceIsRecorded) {
  TempDir dir;
  const fs::path folder = dir / "layouts";
  std::vector<std::thread> starts;
  for (int i = 0; i < 16; ++i) {
    starts.emplace_back([&, i] {
      EXPECT_FALSE(record_layout(folder, layout_at("/copy" + std::to_string(i)), kAllInUse));
    });
  }
  for (auto& start : starts) start.join();
  const auto recorded = LayoutRecord(folder).layouts();
  EXPECT_EQ(recorded.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_NE(std::ranges::find(recorded, layout_at("/copy" + std::to_string(i))), recorded.end());
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "layouts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A start puts its layout first; beyond the limit the layouts no longer in use go first,
// then the oldest, and the newest start's own always stays.
TEST(LayoutRecord, KeepsTheNewestLayoutsInUse) {
  TempDir dir;
  const fs::path folder = dir / "layouts";
  const auto in_use = [](const Layout& l) { return !l.at("HOME").starts_with("/gone"); };
  ASSERT_FALSE(record_layout(folder, layout_at("/main"), in_use));
  for (std::size_t i = 0; i < kMaxRecordedLayouts; ++i) {
    ASSERT_FALSE(record_layout(folder, layout_at("/gone" + std::to_string(i)), in_use));
  }
  ASSERT_FALSE(record_layout(folder, layout_at("/gone-last"), in_use));
  ASSERT_FALSE(record_layout(folder, layout_at("/profile"), in_use));
  auto recorded = LayoutRecord(folder).layouts();
  ASSERT_EQ(recorded.size(), kMaxRecordedLayouts);
  EXPECT_EQ(recorded.front(), layout_at("/profile"));
  EXPECT_NE(std::ranges::find(recorded, layout_at("/main")), recorded.end());
  // Started again, a layout moves to the front and is there once.
  ASSERT_FALSE(record_layout(folder, layout_at("/main"), in_use));
  recorded = LayoutRecord(folder).layouts();
  EXPECT_EQ(recorded.front(), layout_at("/main"));
  EXPECT_EQ(std::ranges::count(recorded, layout_at("/main")), 1);
  // No layout, or one that is not text, is not recorded.
  EXPECT_TRUE(record_layout(folder, {}, in_use));
  EXPECT_TRUE(record_layout(folder, {{"HOME", "/h\xff"}}, in_use));
}

// Whatever stands in the record's place, a reader neither fails nor forgets: what cannot be
// read leaves the layouts read before, entries that are no layout are skipped.
TEST(LayoutRecord, AHostileOrBrokenRecordKeepsWhatWasKnown) {
  TempDir dir;
  const fs::path folder = dir / "layouts";
  const fs::path file = folder / "layouts.json";
  ASSERT_FALSE(record_layout(folder, layout_at("/main"), kAllInUse));
  LayoutRecord record(folder);
  const std::vector<Layout> known{layout_at("/main")};
  ASSERT_EQ(record.layouts(), known);
  const std::string too_long = "[" + std::string(kMaxLayoutRecordBytes, ' ') + "]";
  const std::string deep(200, '[');
  for (const std::string& text :
       {std::string("not json"), std::string("{\"HOME\":\"/x\"}"), std::string("[{\"HOME\":"),
        too_long, deep, std::string("[\"\xff\"]")}) {
    SCOPED_TRACE(text.substr(0, 40));
    fs::remove(file);
    write_file(file, text);
    EXPECT_EQ(record.layouts(), known);
  }
  // A FIFO, a folder or a link in its place.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(record.layouts(), known);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(record.layouts(), known);
  fs::remove(file);
  write_file(dir / "elsewhere.json", R"([{"HOME":"/linked"}])");
  fs::create_symlink(dir / "elsewhere.json", file);
  EXPECT_EQ(record.layouts(), known);
  fs::remove(file);
  // Entries that are no layout, or values that are no absolute path, are left out.
  write_file(file, R"([1, "x", {"HOME": 2}, {"HOME": "relative"}, {"OTHER": "/o"},
                       {"HOME": "/ok", "XDG_DATA_HOME": "", "PATH": "/bin"}, {"HOME": "/ok"}])");
  EXPECT_EQ(record.layouts(), (std::vector<Layout>{{{"HOME", "/ok"}}}));
  // In a folder others may enter, the record is not believed, nor written to.
  fs::permissions(folder, fs::perms::group_all, fs::perm_options::add);
  write_file(file, R"([{"HOME":"/planted"}])");
  EXPECT_EQ(record.layouts(), (std::vector<Layout>{{{"HOME", "/ok"}}}));
  EXPECT_EQ(record_layout(folder, layout_at("/main"), kAllInUse),
            std::make_error_code(std::errc::permission_denied));
}

}  // namespace
}  // namespace hv::platform
