#include "platform/layout_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.hpp"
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
constexpr std::chrono::seconds kWait{10};

// Starts at once, each in a thread of its own with its own lock descriptor, as copies
// started together: every layout lands, none overwrites another's.
TEST(LayoutRecord, EveryOneOfManyStartsAtOnceIsRecorded) {
  TempDir dir;
  const fs::path folder = dir / "layouts";
  std::vector<std::thread> starts;
  for (int i = 0; i < 16; ++i) {
    starts.emplace_back([&, i] {
      EXPECT_FALSE(record_layout(folder, layout_at("/copy" + std::to_string(i)), kAllInUse, kWait));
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

// A start puts its layout first and drops the layouts whose folders are gone; beyond the
// limit the oldest go, and the newest start's own always stays.
TEST(LayoutRecord, DropsGoneLayoutsAndKeepsTheNewest) {
  TempDir dir;
  const fs::path folder = dir / "layouts";
  const auto has_folders = [](const Layout& l) { return !l.at("HOME").starts_with("/gone"); };
  const auto record = [&](const std::string& root) {
    return record_layout(folder, layout_at(root), has_folders, kWait);
  };
  ASSERT_FALSE(record("/main"));
  ASSERT_FALSE(record("/gone"));
  EXPECT_EQ(LayoutRecord(folder).layouts(),
            (std::vector<Layout>{layout_at("/gone"), layout_at("/main")}));
  ASSERT_FALSE(record("/profile"));
  EXPECT_EQ(LayoutRecord(folder).layouts(),
            (std::vector<Layout>{layout_at("/profile"), layout_at("/main")}));
  for (std::size_t i = 0; i < kMaxRecordedLayouts; ++i)
    ASSERT_FALSE(record("/copy" + std::to_string(i)));
  auto recorded = LayoutRecord(folder).layouts();
  ASSERT_EQ(recorded.size(), kMaxRecordedLayouts);
  EXPECT_EQ(recorded.front(), layout_at("/copy" + std::to_string(kMaxRecordedLayouts - 1)));
  EXPECT_EQ(std::ranges::count(recorded, layout_at("/main")), 0);
  // Started again, a layout moves to the front and is there once.
  ASSERT_FALSE(record("/copy3"));
  recorded = LayoutRecord(folder).layouts();
  EXPECT_EQ(recorded.front(), layout_at("/copy3"));
  EXPECT_EQ(std::ranges::count(recorded, layout_at("/copy3")), 1);
  // No layout, or one that is not text, is not recorded.
  EXPECT_TRUE(record_layout(folder, {}, has_folders, kWait));
  EXPECT_TRUE(record_layout(folder, {{"HOME", "/h\xff"}}, has_folders, kWait));
}

// A start finds a copy's layout without its folders; before it takes the lock, that copy
// makes its folders and records itself again. Its new entry stays: only the entry found
// without folders goes.
TEST(LayoutRecord, ALayoutRecordedAgainWhileAStartChecksItStays) {
  TempDir dir;
  const fs::path folder = dir / "layouts";
  ASSERT_FALSE(record_layout(folder, layout_at("/returning"), kAllInUse, kWait));
  ASSERT_FALSE(record_layout(folder, layout_at("/gone"), kAllInUse, kWait));
  const auto found_gone_then_recorded_again = [&](const Layout& layout) {
    if (layout == layout_at("/returning")) {
      EXPECT_FALSE(record_layout(folder, layout, kAllInUse, kWait));
    }
    return false;
  };
  ASSERT_FALSE(record_layout(folder, layout_at("/main"), found_gone_then_recorded_again, kWait));
  EXPECT_EQ(LayoutRecord(folder).layouts(),
            (std::vector<Layout>{layout_at("/main"), layout_at("/returning")}));
}

// A process stopped while it holds the record's lock costs a start the wait it was given,
// then the start goes on without recording; the folder checks never run under the lock.
TEST(LayoutRecord, ALockHeldByAStoppedProcessDoesNotHoldUpAStart) {
  TempDir dir;
  const fs::path folder = dir / "layouts";
  ASSERT_FALSE(record_layout(folder, layout_at("/main"), kAllInUse, kWait));
  const auto checks_unlocked = [&](const Layout&) {
    auto lock = core::try_lock_file(folder / "lock");
    EXPECT_TRUE(lock && *lock) << "a folder check ran under the record's lock";
    return true;
  };
  ASSERT_FALSE(record_layout(folder, layout_at("/second"), checks_unlocked, kWait));

  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = core::try_lock_file(folder / "lock");
    if (lock && *lock) ::raise(SIGSTOP);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(record_layout(folder, layout_at("/third"), kAllInUse, std::chrono::milliseconds(200)),
            std::make_error_code(std::errc::device_or_resource_busy));
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_FALSE(record_layout(folder, layout_at("/third"), kAllInUse, kWait));
  EXPECT_EQ(LayoutRecord(folder).layouts().front(), layout_at("/third"));
}

// Whatever stands in the record's place, a reader neither fails nor forgets: what cannot be
// read leaves the layouts read before, entries that are no layout are skipped.
TEST(LayoutRecord, AHostileOrBrokenRecordKeepsWhatWasKnown) {
  TempDir dir;
  const fs::path folder = dir / "layouts";
  const fs::path file = folder / "layouts.json";
  ASSERT_FALSE(record_layout(folder, layout_at("/main"), kAllInUse, kWait));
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
  EXPECT_EQ(record_layout(folder, layout_at("/main"), kAllInUse, kWait),
            std::make_error_code(std::errc::permission_denied));
}

}  // namespace
}  // namespace hv::platform
