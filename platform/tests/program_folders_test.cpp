#include "platform/program_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/other_account.hpp"
#include "testing/temp_dir.hpp"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;
using core::test_support::TempDir;
using core::test_support::write_file;

constexpr std::chrono::seconds kRecordWait{10};

bool lists(const ProgramFolders::Folders& folders, const fs::path& path) {
  return std::ranges::find(*folders->paths, path) != folders->paths->end();
}

// The list is handed out again while nothing it comes from changed, and made again when a
// profile is made or removed or another start is recorded; a layout whose folders are gone
// leaves the record at the next start.
TEST(ProgramFolders, TheListIsReusedUntilTheRecordOrAProfileChanges) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path profiles = home / ".local" / "state" / "velmarot-profiles";
  fs::create_directories(home);
  const AccountFolders account{.homes = {home},
                               .runtime_dir = dir / "run",
                               .layout_records = {{dir / "record", dir.path(), false}}};
  ProgramFolders folders(environment_of({{"HOME", home.string()}}), account);
  const auto first = folders.now();
  EXPECT_EQ(folders.now(), first);

  fs::create_directories(profiles / "one" / "data" / "halvernis");
  const auto with_profile = folders.now();
  EXPECT_NE(with_profile, first);
  EXPECT_TRUE(lists(with_profile, profiles / "one" / "data" / "halvernis"));
  EXPECT_EQ(folders.now(), with_profile);

  const Layout other{{"HOME", (dir / "other").string()}};
  ASSERT_FALSE(record_program_layout(environment_of(other), account, kRecordWait).error);
  const auto with_other = folders.now();
  EXPECT_NE(with_other, with_profile);
  EXPECT_TRUE(lists(with_other, dir / "other" / ".local" / "share" / "halvernis"));
  EXPECT_EQ(folders.now(), with_other);

  fs::remove_all(profiles / "one");
  EXPECT_FALSE(lists(folders.now(), profiles / "one" / "data" / "halvernis"));

  // The other copy's folders are removed: the next start drops its layout.
  fs::remove_all(dir / "other");
  ASSERT_FALSE(
      record_program_layout(environment_of({{"HOME", home.string()}}), account, kRecordWait).error);
  EXPECT_FALSE(lists(folders.now(), dir / "other" / ".local" / "share" / "halvernis"));
}

// A recorded copy whose folders were removed with the folder above them (a /tmp cleaned at
// boot) leaves a running copy's list at once, and nothing made beside them, nor in a home
// without profiles, makes the list again; the copy started again is listed again, and a
// profiles folder made where none was is seen at the next look.
TEST(ProgramFolders, ARemovedLayoutLeavesTheListAndNothingAboveItIsWatched) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path tmp = dir / "tmp";
  const fs::path gone_home = tmp / "copy" / "home";
  const fs::path gone_data = gone_home / ".local" / "share" / "halvernis";
  fs::create_directories(home);
  fs::create_directories(gone_home / ".local" / "state" / "velmarot-profiles" / "p");
  const AccountFolders account{.homes = {home},
                               .runtime_dir = dir / "run",
                               .layout_records = {{dir / "record", dir.path(), false}}};
  const auto gone_env = environment_of({{"HOME", gone_home.string()}});
  ASSERT_FALSE(record_program_layout(gone_env, account, kRecordWait).error);
  ProgramFolders folders(environment_of({{"HOME", home.string()}}), account);
  ASSERT_TRUE(lists(folders.now(), gone_data));

  fs::remove_all(tmp / "copy");
  const auto without = folders.now();
  EXPECT_FALSE(lists(without, gone_data));
  for (const fs::path& beside : {tmp / "other", tmp / "copy", home / "other", dir / "other"}) {
    fs::create_directory(beside);
    fs::remove(beside);
    EXPECT_EQ(folders.now(), without) << beside;
  }

  ASSERT_FALSE(record_program_layout(gone_env, account, kRecordWait).error);
  EXPECT_TRUE(lists(folders.now(), gone_data));
  const fs::path profile_data =
      home / ".local" / "state" / "velmarot-profiles" / "new" / "data" / "halvernis";
  fs::create_directories(profile_data);
  EXPECT_TRUE(lists(folders.now(), profile_data));
}

// What is made, moved or removed directly inside a listed folder: a plain file (the program
// writes and renames its own there) keeps the list; a folder or a link makes it again, so
// that what stands there is looked at.
TEST(ProgramFolders, AFolderOrLinkInsideAListedFolderMakesTheListAgain) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path data = home / ".local" / "share" / "halvernis";
  fs::create_directories(data / "old");
  fs::create_directories(dir / "disk");
  const AccountFolders account{.homes = {home},
                               .runtime_dir = dir / "run",
                               .layout_records = {{dir / "record", dir.path(), false}}};
  ProgramFolders folders(environment_of({{"HOME", home.string()}}), account);
  struct Case {
    const char* what;
    std::function<void()> change;
    bool made_again;
  };
  const Case cases[] = {
      {"file written", [&] { write_file(data / "state.json", "{}"); }, false},
      {"file renamed over another",
       [&] {
         write_file(data / "state.json.new", "{}");
         fs::rename(data / "state.json.new", data / "state.json");
       },
       false},
      {"file removed", [&] { fs::remove(data / "state.json"); }, false},
      {"folder made", [&] { fs::create_directory(data / "cache"); }, true},
      {"folder moved out", [&] { fs::rename(data / "cache", dir / "cache"); }, true},
      {"folder removed", [&] { fs::remove(data / "old"); }, true},
      {"link made", [&] { fs::create_directory_symlink(dir / "disk", data / "logs"); }, true},
      {"link moved in",
       [&] {
         fs::create_directory_symlink(dir / "disk", dir / "link");
         fs::rename(dir / "link", data / "transfers");
       },
       true},
  };
  for (const auto& c : cases) {
    const auto before = folders.now();
    c.change();
    EXPECT_EQ(folders.now() != before, c.made_again) << c.what;
  }
}

// The version a list gives `path`; 0 when it does not list it.
std::uint64_t version_in(const ProgramFolders::Folders& folders, const fs::path& path) {
  const auto at = std::ranges::find(*folders->paths, path);
  return at == folders->paths->end() ? 0 : folders->versions[at - folders->paths->begin()];
}

// Only what stands directly inside a watched folder changed: the same folders, with a new
// version for that folder and for every listed path that leads to it (here the vendor
// configuration folder, a link to the data one), and the same versions for the other
// watched ones. A folder made there that is a listed one or holds one, or the watched folder
// itself moved, makes the whole list again. A missing folder that is still listed has a new
// version in each list: nothing watches it.
TEST(ProgramFolders, AChangeInsideAWatchedFolderGivesThatFolderAloneANewVersion) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path data = home / ".local" / "share" / "halvernis";
  const fs::path config = home / ".config" / "halvernis";
  const fs::path profiles = home / ".local" / "state" / "velmarot-profiles";
  const fs::path app_data = data / "Velmarot" / "data";
  const fs::path missing = dir / "other" / ".local" / "share" / "halvernis";
  fs::create_directories(data);
  fs::create_directories(config.parent_path());
  fs::create_directory_symlink(data, config);
  fs::create_directories(profiles);
  fs::create_directories(dir / "disk");
  const AccountFolders account{.homes = {home},
                               .runtime_dir = dir / "run",
                               .layout_records = {{dir / "record", dir.path(), false}}};
  // A recorded copy whose data folder is gone while its configuration folder stands.
  fs::create_directories(dir / "other" / ".config" / "halvernis");
  ASSERT_FALSE(record_program_layout(environment_of({{"HOME", (dir / "other").string()}}), account,
                                     kRecordWait)
                   .error);
  fs::remove_all(missing);
  ProgramFolders folders(environment_of({{"HOME", home.string()}}), account);
  struct Case {
    const char* what;
    std::function<void()> change;
    bool whole_list;
  };
  const Case cases[] = {
      {"folder made", [&] { fs::create_directory(data / "cache"); }, false},
      {"folder removed", [&] { fs::remove(data / "cache"); }, false},
      {"link made", [&] { fs::create_directory_symlink(dir / "disk", data / "logs"); }, false},
      {"the watched folder moved and made again",
       [&] {
         fs::rename(data, dir / "data-before");
         fs::create_directories(data);
       },
       true},
      {"a folder made that holds a listed one", [&] { fs::create_directories(app_data); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = folders.now();
    c.change();
    const auto after = folders.now();
    ASSERT_NE(after, before);
    EXPECT_NE(version_in(after, data), version_in(before, data));
    EXPECT_NE(version_in(after, config), version_in(before, config));
    EXPECT_NE(version_in(after, missing), version_in(before, missing));
    EXPECT_NE(version_in(after, missing), 0u);
    EXPECT_EQ(version_in(after, profiles) != version_in(before, profiles), c.whole_list);
  }
  EXPECT_TRUE(lists(folders.now(), app_data));
}

// The record is kept in the first usable place: the home's state folder, else a runtime
// folder that is the user's alone, else the last place; every place is read.
TEST(ProgramFolders, TheRecordIsKeptWhereEveryCopyFindsIt) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path run = dir / "run";
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  const AccountFolders account{.homes = {home},
                               .runtime_dir = run,
                               .layout_records = {{home / "record", home, false},
                                                  {run / "record", run, true},
                                                  {tmp / "record", tmp, false}}};
  ProgramFolders folders(environment_of({}), account);
  const auto start = [&](const std::string& name) {
    const fs::path root = dir / name;
    auto outcome =
        record_program_layout(environment_of({{"HOME", root.string()}}), account, kRecordWait);
    EXPECT_FALSE(outcome.error) << name << ": " << outcome.error.message();
    EXPECT_TRUE(lists(folders.now(), root / ".local" / "share" / "halvernis")) << name;
    return outcome.folder;
  };
  // No home, no runtime folder.
  EXPECT_EQ(start("a"), tmp / "record");
  // A runtime folder others may enter is passed over.
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(start("b"), tmp / "record");
  fs::permissions(run, fs::perms::owner_all);
  EXPECT_EQ(start("c"), run / "record");
  fs::create_directories(home);
  EXPECT_EQ(start("d"), home / "record");
  // Every copy, whichever place it wrote to, is known.
  const auto all = folders.now();
  for (const char* name : {"a", "b", "c", "d"}) {
    EXPECT_TRUE(lists(all, dir / name / ".local" / "share" / "halvernis")) << name;
  }
}

}  // namespace
}  // namespace hv::platform

namespace hv::platform {
namespace {

// Where the record can live only in a folder every account may write to, another account
// that made the record's folder first (a folder of its own, a link, a FIFO) does not turn
// the protection off: each start records itself in a folder of this user's beside it, and
// every copy, running already or started later, knows every layout recorded there. Folders
// of that name that another account made, links and folders others may enter are not read.
TEST(ProgramFolders, ARecordPlaceHeldByAnotherAccountIsReplacedBesideIt) {
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    std::function<void(const fs::path& place, const fs::path& dir)> hold;
  };
  const Case cases[] = {{"folder of another account",
                         [](const fs::path& place, const fs::path&) {
                           fs::create_directory(place);
                           fs::permissions(place, fs::perms::owner_all);
                           ASSERT_TRUE(hv::testing::change_owner(place, kOther, kOther));
                         }},
                        {"link to a folder of this user's",
                         [](const fs::path& place, const fs::path& dir) {
                           fs::create_directory(dir / "mine");
                           fs::permissions(dir / "mine", fs::perms::owner_all);
                           fs::create_directory_symlink(dir / "mine", place);
                         }},
                        {"FIFO", [](const fs::path& place, const fs::path&) {
                           ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
                         }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directory(tmp);
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    const fs::path place = tmp / "velmarot-layouts-7";
    const fs::path planted = tmp / "velmarot-layouts-7.AAAAAA";
    const hv::testing::GivenAway given({planted, planted / "layouts.json", place});
    c.hold(place, dir.path());
    // Planted beside it: the same names, not this user's alone or not a folder.
    write_file(planted / "layouts.json", R"([{"HOME":"/planted"}])");
    fs::permissions(planted, fs::perms::owner_all);
    ASSERT_TRUE(hv::testing::change_owner(planted / "layouts.json", kOther, kOther));
    ASSERT_TRUE(hv::testing::change_owner(planted, kOther, kOther));
    fs::create_directory_symlink(dir / "mine-too", tmp / "velmarot-layouts-7.BBBBBB");
    write_file(dir / "mine-too" / "layouts.json", R"([{"HOME":"/linked"}])");
    write_file(tmp / "velmarot-layouts-7.CCCCCC" / "layouts.json", R"([{"HOME":"/open"}])");
    fs::permissions(tmp / "velmarot-layouts-7.CCCCCC", fs::perms::owner_all | fs::perms::group_all);

    const AccountFolders account{.homes = {dir / "no-home"},
                                 .runtime_dir = dir / "no-run",
                                 .layout_records = {{place, tmp, false, true}}};
    ProgramFolders running(environment_of({}), account);
    const auto before = running.now();
    const auto start = [&](const std::string& name) {
      const fs::path home = dir / name;
      const auto outcome =
          record_program_layout(environment_of({{"HOME", home.string()}}), account, kRecordWait);
      EXPECT_FALSE(outcome.error) << outcome.error.message();
      return outcome.folder;
    };
    const fs::path first = start("a");
    EXPECT_EQ(first.parent_path(), tmp);
    EXPECT_TRUE(first.filename().string().starts_with("velmarot-layouts-7."));
    EXPECT_EQ(start("b"), first);
    ProgramFolders started_later(environment_of({}), account);
    for (ProgramFolders* folders : {&running, &started_later}) {
      const auto list = folders->now();
      for (const char* name : {"a", "b"}) {
        EXPECT_TRUE(lists(list, dir / name / ".local" / "share" / "halvernis")) << name;
      }
      EXPECT_TRUE(lists(list, first));
      for (const char* home : {"/planted", "/linked", "/open"}) {
        EXPECT_FALSE(lists(list, fs::path(home) / ".local" / "share" / "halvernis")) << home;
      }
    }
    // Other folders made beside the record's place do not make the list again.
    const auto with_both = running.now();
    fs::create_directory(tmp / "other");
    fs::remove(tmp / "other");
    EXPECT_EQ(running.now(), with_both);
    EXPECT_NE(with_both, before);
  }
}

}  // namespace
}  // namespace hv::platform
