// The record of received files under their temporary names: what a start removes after
// a run that ended without removing them, and what it leaves alone.
#include "desktop/exchange/temporary_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>

#include "core/file_io.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace hv::desktop {
namespace {

namespace fs = std::filesystem;
using core::test_support::read_file;
using core::test_support::TempDir;
using core::test_support::write_file;

TEST(TemporaryFiles, NamesHaveOneForm) {
  const std::string name = new_temporary_file_name();
  EXPECT_TRUE(is_temporary_file_name(name)) << name;
  for (const char* other :
       {".velmarot-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0.part", ".velmarot-.part",
        ".velmarot-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0.part",
        ".velmarot-0f1e2d3c4b5a497886950a4b3c2d1e0f0.part",
        "velmarot-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0.part",
        ".velmarot-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0.part.txt", "notes.txt"}) {
    EXPECT_EQ(is_temporary_file_name(other),
              std::string_view(other) == ".velmarot-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0.part")
        << other;
  }
}

TEST(TemporaryFiles, AStartRemovesWhatTheLastRunLeftAndNothingElse) {
  TempDir dir;
  const fs::path record = dir / "data" / "partial-files.json";
  const fs::path inbox = dir / "inbox";
  const fs::path victim = dir / "victim.txt";
  fs::create_directories(dir / "data");
  write_file(victim, "keep me");
  struct Case {
    const char* what;
    std::string name;
    bool made;                                   // the run saw the file made
    std::function<void(const fs::path&)> after;  // what happened to it after the run ended
    bool removed;
  } cases[] = {
      {"ours", new_temporary_file_name(), true, [](const fs::path&) {}, true},
      {"ours, killed before it was seen made", new_temporary_file_name(), false,
       [](const fs::path&) {}, true},
      {"another file under its name", new_temporary_file_name(), true,
       [](const fs::path& p) {
         // Made before the first goes, so that it cannot take its inode.
         write_file(p.string() + ".new", "someone else's");
         fs::rename(p.string() + ".new", p);
       },
       false},
      {"a link under its name", new_temporary_file_name(), true,
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(victim, p);
       },
       false},
      {"a folder under its name", new_temporary_file_name(), true,
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       false},
      {"its folder replaced", new_temporary_file_name(), true,
       [](const fs::path& p) {
         fs::rename(p.parent_path(), p.parent_path().string() + "-old");
         write_file(p, "a new folder's");
       },
       false},
      {"not a temporary name", "notes.txt", true, [](const fs::path&) {}, false},
  };
  std::string left;  // the record as the killed run left it
  {
    auto run = TemporaryFiles::start(dir / "data");
    std::vector<TemporaryFiles::Entry> entries;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const fs::path folder = inbox / std::to_string(i);
      fs::create_directories(folder);
      const core::UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      entries.push_back(run->note(at.get(), cases[i].name));
      write_file(folder / cases[i].name, "partial");
      if (cases[i].made) entries.back().made(at.get());
    }
    left = read_file(record);
  }
  EXPECT_EQ(read_file(record), "[]") << "a run that ends removes its files from the record";
  write_file(record, left);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    cases[i].after(inbox / std::to_string(i) / cases[i].name);

  (void)TemporaryFiles::start(dir / "data");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const fs::path path = inbox / std::to_string(i) / cases[i].name;
    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), cases[i].removed);
  }
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(record), "[]");
}

// A batch of files received sixteen at a time, each made, written and then gone: the
// record names every file before it is made, it is written about once per file (not
// for each step of each file), and it is empty once the last one went.
TEST(TemporaryFiles, ABatchWritesTheRecordAboutOncePerFile) {
  TempDir dir;
  const fs::path record = dir / "data" / "partial-files.json";
  const fs::path inbox = dir / "inbox";
  fs::create_directories(dir / "data");
  fs::create_directories(inbox);
  const core::UniqueFd at(::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Each write puts a new file in place of the record, made while the old one still
  // stood, so that its inode differs from the one before.
  std::size_t writes = 0;
  ino_t seen = 0;
  auto look = [&] {
    struct stat st {};
    const ino_t now = ::stat(record.c_str(), &st) == 0 ? st.st_ino : 0;
    if (now != seen) ++writes;
    seen = now;
  };
  constexpr std::size_t kFiles = 200;
  {
    auto run = TemporaryFiles::start(dir / "data");
    look();
    std::deque<std::pair<std::string, TemporaryFiles::Entry>> moving;
    auto finish_oldest = [&] {
      fs::remove(inbox / moving.front().first);
      moving.pop_front();
      look();
    };
    for (std::size_t i = 0; i < kFiles; ++i) {
      if (moving.size() == 16) finish_oldest();
      const std::string name = new_temporary_file_name();
      moving.emplace_back(name, run->note(at.get(), name));
      look();
      ASSERT_NE(read_file(record).find(name), std::string::npos) << "named before it is made";
      write_file(inbox / name, "partial");
      moving.back().second.made(at.get());
      look();
    }
    while (!moving.empty()) finish_oldest();
    EXPECT_EQ(read_file(record), "[]");
  }
  EXPECT_LE(writes, kFiles + 1);
}

// A record that cannot be written leaves the files unrecorded; that is logged, once for
// a run of failures.
TEST(TemporaryFiles, ARecordThatCannotBeWrittenIsLogged) {
  TempDir dir;
  const fs::path record = dir / "data" / "partial-files.json";
  fs::create_directories(record);  // a folder where the record should be
  fs::create_directories(dir / "inbox");
  const core::UniqueFd at(::open((dir / "inbox").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  testing_support::LogCapture log;
  ASSERT_TRUE(log.ok());
  {
    auto run = TemporaryFiles::start(dir / "data");
    std::vector<TemporaryFiles::Entry> entries;
    for (int i = 0; i < 3; ++i) entries.push_back(run->note(at.get(), new_temporary_file_name()));
  }
  std::vector<core::JsonValue> warnings;
  for (auto& e : log.events("hv_desktop::files")) {
    if (e.find("message")->text() == "record of temporary files could not be written")
      warnings.push_back(e);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].find("path")->text(), record.string());
  EXPECT_FALSE(warnings[0].find("error")->text().empty());
}

// Two copies of the program on one data folder (another runtime folder, so both claimed
// their instance): only the one that holds the record's lock keeps the record. The other
// leaves the running copy's files and record alone and records nothing; once the running
// copy ended (killed, its record left behind), the other takes the record over at its
// next file, removing what the ended copy left.
TEST(TemporaryFiles, OnlyTheCopyThatHoldsTheLockKeepsTheRecord) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path record = data / "partial-files.json";
  fs::create_directories(data);
  fs::create_directories(dir / "inbox");
  const core::UniqueFd at(::open((dir / "inbox").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto running = TemporaryFiles::start(data);
  const std::string live = new_temporary_file_name();
  auto entry = running->note(at.get(), live);
  write_file(dir / "inbox" / live, "being received");
  entry.made(at.get());
  const std::string named = read_file(record);
  ASSERT_NE(named.find(live), std::string::npos);

  testing_support::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto other = TemporaryFiles::start(data);
  auto unrecorded = other->note(at.get(), new_temporary_file_name());
  EXPECT_TRUE(fs::exists(dir / "inbox" / live));
  EXPECT_EQ(read_file(record), named);
  std::size_t warnings = 0;
  for (auto& e : log.events("hv_desktop::files")) {
    warnings += e.find("message")->text() ==
                "temporary files are not recorded while another copy of the program uses this "
                "data folder";
  }
  EXPECT_EQ(warnings, 1u);

  // The running copy is killed: its file and its record stay as they were.
  entry = {};
  running.reset();
  write_file(record, named);
  const std::string next = new_temporary_file_name();
  auto taken = other->note(at.get(), next);
  EXPECT_FALSE(fs::exists(dir / "inbox" / live)) << "the ended copy's file is a leftover now";
  EXPECT_EQ(read_file(record).find(live), std::string::npos);
  EXPECT_NE(read_file(record).find(next), std::string::npos);
}

}  // namespace
}  // namespace hv::desktop
