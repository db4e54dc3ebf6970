// The record of received files under their temporary names: what a start removes after
// a run that ended without removing them, and what it leaves alone.
#include "desktop/exchange/temporary_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/file_io.hpp"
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
    auto run = TemporaryFiles::start(record);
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

  (void)TemporaryFiles::start(record);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const fs::path path = inbox / std::to_string(i) / cases[i].name;
    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), cases[i].removed);
  }
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(record), "[]");
}

}  // namespace
}  // namespace hv::desktop
