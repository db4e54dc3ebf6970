/*
 * Checks how the data, config and log folders of an application kind are resolved and created, and
 * how files from other programs' data folders are copied into Velmarot's. Both fixtures work below
 * a TempDir and hand in explicit base folders, so expected paths can be spelled out in full. The
 * migration fixture resolves the folders first; a test then plants source files, runs the
 * migration between start_logging and stop_logging, and compares the returned names, the folder
 * contents and the warnings read back from the log.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/log.hpp"
#include "testing/temp_dir.hpp"

namespace hv::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Sorted because directory iteration has no defined order. Every entry is listed, subfolders
// included, so a comparison with a literal list also catches leftovers.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The numeric values are pinned along with the texts, so reordering the enumerators fails here
// even if both name functions still agree.
TEST(CorePaths, KindNamesAndFolderNames) {
  struct Case {
    AppKind kind;
    int value;
    const char* name;
    const char* folder;
  } cases[] = {
      {AppKind::Client, 0, "client", "Halvernis Client"},
      {AppKind::Viewer, 1, "viewer", "Halvernis Viewer"},
      {AppKind::Velmarot, 2, "velmarot", "Velmarot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.kind), c.value);
    EXPECT_EQ(app_kind_name(c.kind), c.name);
    EXPECT_EQ(app_kind_folder_name(c.kind), c.folder);
  }
}

// The expected paths are written out by hand rather than taken from the code under test. dir_ is
// declared first because the other members are initialised from it, in declaration order.
class CorePathsResolve : public ::testing::Test {
 protected:
  TempDir dir_;
  UserBaseFolders bases_{dir_ / "share", dir_ / "conf"};
  fs::path data_ = dir_ / "share/halvernis/Velmarot/data";
  fs::path config_ = dir_ / "conf/halvernis/Velmarot/config";
};

TEST_F(CorePathsResolve, CreatesPrivateFoldersAndNamesFiles) {
  auto paths = resolve_app_paths(AppKind::Velmarot, bases_);
  ASSERT_TRUE(paths.has_value()) << paths.error().display();
  EXPECT_EQ(paths->data_dir, data_);
  EXPECT_EQ(paths->config_dir, config_);
  EXPECT_EQ(paths->logs_dir, data_ / "logs");
  // The parents share and share/halvernis are in the list because missing parents must be created
  // as private as the leaf folders.
  for (const fs::path& dir :
       {data_, config_, data_ / "logs", dir_ / "share", dir_ / "share/halvernis"}) {
    SCOPED_TRACE(dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits, which st_mode carries beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(device_identity_path(*paths), data_ / "device-identity.json");
  EXPECT_EQ(viewer_book_path(*paths), data_ / "viewer-book.json");
  EXPECT_EQ(app_config_path(*paths), config_ / "app.toml");
  EXPECT_EQ(branding_path(*paths), config_ / "branding.json");

  // Existing folders are accepted unchanged; another kind has folders of its own.
  write_file(data_ / "keep", "x");
  // The second call meets folders that already exist. The marker file would be gone if they were
  // emptied or made anew.
  auto again = resolve_app_paths(AppKind::Velmarot, bases_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read_file(data_ / "keep"), "x");
  auto viewer = resolve_app_paths(AppKind::Viewer, bases_);
  ASSERT_TRUE(viewer.has_value());
  EXPECT_EQ(viewer->data_dir, dir_ / "share/halvernis/Halvernis Viewer/data");
}

// With no base folders there is nothing to build a path from. The startup text is the error's
// display() text, including its "config: " part, with a fixed prefix in front.
TEST_F(CorePathsResolve, NoBaseFoldersIsAConfigError) {
  auto paths = resolve_app_paths(AppKind::Velmarot, std::nullopt);
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().display(), "config: Uygulama veri dizini belirlenemedi");
  EXPECT_EQ(fatal_startup_text(paths.error()),
            "uygulama başlatılamadı: config: Uygulama veri dizini belirlenemedi");
}

// A regular file where a folder must go stops at that folder; earlier folders stay.
TEST_F(CorePathsResolve, FolderThatCannotBeCreatedIsNamed) {
  struct Case {
    const char* blocker;  // a regular file put here, relative to the temporary folder
    const char* failing;  // the folder the error must name
    // These lists show the order of creation: data, then config, then logs. A blocked config
    // folder leaves data behind, and a blocked logs folder leaves both data and config.
    std::vector<const char*> created;
  } cases[] = {
      {"share/halvernis", "share/halvernis/Velmarot/data", {}},
      {"share/halvernis/Velmarot/data", "share/halvernis/Velmarot/data", {}},
      {"conf/halvernis/Velmarot/config",
       "conf/halvernis/Velmarot/config",
       {"share/halvernis/Velmarot/data"}},
      {"share/halvernis/Velmarot/data/logs",
       "share/halvernis/Velmarot/data/logs",
       {"share/halvernis/Velmarot/data", "conf/halvernis/Velmarot/config"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocker);
    // Each case gets its own folder, separate from the fixture's, so that folders made for an
    // earlier row cannot satisfy the check on created.
    TempDir dir;
    write_file(dir / c.blocker, "not a folder");
    auto paths = resolve_app_paths(AppKind::Velmarot, UserBaseFolders{dir / "share", dir / "conf"});
    ASSERT_FALSE(paths.has_value());
    // The kind is LogDirectory for all three folders, so only the path tells which one failed.
    EXPECT_EQ(paths.error().kind(), StartupError::Kind::LogDirectory);
    // The error names the folder that was wanted, not the obstacle. In the first row the file sits
    // at share/halvernis, yet the path is share/halvernis/Velmarot/data.
    EXPECT_EQ(paths.error().path(), dir / c.failing);
    EXPECT_EQ(paths.error().display(),
              "log directory " + (dir / c.failing).string() + ": Not a directory");
    for (const char* made : c.created) EXPECT_TRUE(fs::is_directory(dir / made)) << made;
  }
}

// Gives each migration test resolved Velmarot folders and a logger state reset before and after
// it, so one test's log setup does not reach the next.
class CorePathsMigrate : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_logging_for_tests();
    auto resolved = resolve_app_paths(AppKind::Velmarot, bases_);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on paths_
    // being filled.
    ASSERT_TRUE(resolved.has_value());
    paths_ = *resolved;
  }
  void TearDown() override { reset_logging_for_tests(); }

  // Only builds the path and creates nothing. For example, KUP7 and unattended.json give
  // share/halvernis/KUP7/data/unattended.json below the temporary folder.
  fs::path legacy(std::string_view application, std::string_view file) const {
    return dir_ / "share/halvernis" / application / "data" / file;
  }
  // WARN lines of the migration in the app log of a logger set up in its own folder.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "logs/velmarot.log"));
    for (std::string line; std::getline(in, line);) {
      // The filter looks at a fragment of the message only. The level is checked separately, where
      // warnings are expected.
      if (line.find("eski uygulama verisi kopyalanam") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Must be paired with stop_logging, since gtest allows one stderr capture at a time. The log
  // folder lies outside paths_, which keeps log files out of the data folder listings.
  void start_logging() {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(init_logging(dir_ / "logs", "velmarot", "info").has_value());
  }
  // Fetching the text is what ends the capture; the text itself is dropped.
  void stop_logging() { testing::internal::GetCapturedStderr(); }

  TempDir dir_;
  UserBaseFolders bases_{dir_ / "share", dir_ / "conf"};
  AppPaths paths_;
};

// device-identity.json exists under both KUP7 and Halvernis Client, and KUP7 is the source that
// counts. unattended.json has a source too, but the destination already holds one.
TEST_F(CorePathsMigrate, FirstSourceWinsAndNothingIsOverwritten) {
  write_file(legacy("KUP7", "device-identity.json"), "kup7 identity");
  write_file(legacy("KUP7", "unattended.json"), "kup7 unattended");
  write_file(legacy("Halvernis Client", "device-identity.json"), "client identity");
  write_file(legacy("Halvernis Viewer", "viewer-book.json"), "viewer book");
  write_file(legacy("Halvernis Viewer", "viewer-book.json.bak"), "viewer backup");
  // The unified program already has its own unattended settings.
  write_file(paths_.data_dir / "unattended.json", "own unattended");

  start_logging();
  auto copied = migrate_legacy_data(paths_, bases_);
  stop_logging();
  // The result names just the files copied by this call, so unattended.json is missing from it.
  // The comparison also fixes their order.
  EXPECT_EQ(copied, (std::vector<std::string>{"device-identity.json", "viewer-book.json",
                                              "viewer-book.json.bak"}));
  EXPECT_EQ(read_file(paths_.data_dir / "device-identity.json"), "kup7 identity");
  EXPECT_EQ(read_file(paths_.data_dir / "viewer-book.json"), "viewer book");
  EXPECT_EQ(read_file(paths_.data_dir / "viewer-book.json.bak"), "viewer backup");
  EXPECT_EQ(read_file(paths_.data_dir / "unattended.json"), "own unattended");
  // Skipping a file that is already in place is normal and must not be reported as a failed copy.
  EXPECT_TRUE(warnings().empty());

  // Copies are private to the user, no temporary file is left, sources are untouched.
  struct stat st {};
  ASSERT_EQ(::stat((paths_.data_dir / "device-identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The exact list is what proves that no temporary file stays behind. The logs entry is the
  // folder made by resolve_app_paths.
  EXPECT_EQ(names_in(paths_.data_dir),
            (std::vector<std::string>{"device-identity.json", "logs", "unattended.json",
                                      "viewer-book.json", "viewer-book.json.bak"}));
  EXPECT_EQ(read_file(legacy("Halvernis Client", "device-identity.json")), "client identity");

  // The next start finds every file in place.
  EXPECT_TRUE(migrate_legacy_data(paths_, bases_).empty());
}

// Entries that block or are passed over in silence.
TEST_F(CorePathsMigrate, LinksFoldersAndExistingEntriesAreLeftAlone) {
  // The link's target really exists, so following the link would produce an unattended.json with
  // this content.
  write_file(dir_ / "outside/secret", "outside the data folders");
  write_file(legacy("KUP7", "device-identity.json"), "identity");
  write_file(legacy("KUP7", "viewer-book.json"), "book");
  write_file(legacy("KUP7", "viewer-book.json.bak"), "backup");
  // A link in an earlier program's folder is never read through.
  fs::create_symlink(dir_ / "outside/secret", legacy("KUP7", "unattended.json"));
  // A folder where the unified program's file would go blocks the copy.
  fs::create_directories(paths_.data_dir / "viewer-book.json");
  // So does a dangling link: the copy must not write through it.
  fs::create_symlink(dir_ / "outside/created-through-link",
                     paths_.data_dir / "device-identity.json");
  // A folder named like a data file in an earlier program's folder is no file.
  fs::create_directories(legacy("Halvernis Viewer", "viewer-book.json.bak"));

  start_logging();
  auto copied = migrate_legacy_data(paths_, bases_);
  stop_logging();
  // Only the backup has both a regular source file and a free destination: KUP7 supplies it, and
  // the folder of the same name under Halvernis Viewer changes nothing.
  EXPECT_EQ(copied, (std::vector<std::string>{"viewer-book.json.bak"}));
  EXPECT_EQ(read_file(paths_.data_dir / "viewer-book.json.bak"), "backup");
  EXPECT_FALSE(fs::exists(paths_.data_dir / "unattended.json"));
  EXPECT_FALSE(fs::exists(dir_ / "outside/created-through-link"));
  // is_symlink looks at the link itself, whereas exists follows it and would say false for a
  // dangling one.
  EXPECT_TRUE(fs::is_symlink(paths_.data_dir / "device-identity.json"));
  EXPECT_TRUE(warnings().empty());
}

// Two files have a source and both copies fail, so two warnings show that the first failure does
// not end the run. Files without a source add no warning, even though the destination is unusable.
TEST_F(CorePathsMigrate, FailedCopiesWarnAndTheRestGoOn) {
  write_file(legacy("KUP7", "device-identity.json"), "identity");
  write_file(legacy("KUP7", "unattended.json"), "unattended");
  // The data folder is replaced by a regular file: every copy into it fails.
  AppPaths blocked = paths_;
  // Only the destination changes. The sources are found through bases_, which still points at the
  // planted files.
  blocked.data_dir = dir_ / "blocked";
  write_file(blocked.data_dir, "a file, not a folder");

  start_logging();
  auto copied = migrate_legacy_data(blocked, bases_);
  stop_logging();
  EXPECT_TRUE(copied.empty());
  auto lines = warnings();
  // Fatal on purpose: the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"WARN")"), std::string::npos) << lines[0];
  // file and error are matched as neighbours in one string, so their order in the JSON line
  // matters too.
  EXPECT_NE(lines[0].find(R"("file":"device-identity.json","error":"Not a directory")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("target":"hv_core::paths")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("file":"unattended.json")"), std::string::npos) << lines[1];
}

// Absent sources and absent base folders both give an empty result, without a warning.
TEST_F(CorePathsMigrate, NothingToCopyLogsNothing) {
  start_logging();
  EXPECT_TRUE(migrate_legacy_data(paths_, bases_).empty());
  EXPECT_TRUE(migrate_legacy_data(paths_, std::nullopt).empty());
  stop_logging();
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(names_in(paths_.data_dir), (std::vector<std::string>{"logs"}));
}

}  // namespace
}  // namespace hv::core
