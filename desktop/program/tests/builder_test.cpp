#include "desktop/program/builder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "desktop/book/viewer_book.hpp"
#include "desktop/exchange/safe_files.hpp"
#include "desktop/exchange/transfer_manager.hpp"
#include "desktop/program/autostart.hpp"
#include "desktop/state/shared_state.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_data_protector.hpp"
#include "platform/fake/fake_single_instance.hpp"
#include "testing/temp_dir.hpp"

namespace hv::desktop {
namespace {

using core::test_support::read_file;
using core::test_support::TempDir;
using core::test_support::write_file;

// The operator-only program: no identity and no single-instance claim, so that only
// the address book's part of the start is looked at.
class BuilderBookTest : public ::testing::Test {
 protected:
  BuilderBookTest() {
    auto paths = core::resolve_app_paths(core::AppKind::Viewer, bases_);
    EXPECT_TRUE(paths.has_value());
    if (paths) book_ = core::viewer_book_path(*paths);
  }
  ~BuilderBookTest() override { core::reset_logging_for_tests(); }

  std::expected<BuildOutcome, core::StartupError> build() {
    auto built = build_application({.kind = core::AppKind::Viewer,
                                    .bases = bases_,
                                    .args = {},
                                    .instances = instances_,
                                    .protector = protector_});
    core::reset_logging_for_tests();
    return built;
  }

  TempDir dir_;
  core::UserBaseFolders bases_{dir_ / "data", dir_ / "config"};
  std::filesystem::path book_;
  platform::FakeInstanceRegistry instances_;
  std::shared_ptr<platform::FakeDataProtector> protector_ =
      std::make_shared<platform::FakeDataProtector>();
};

TEST_F(BuilderBookTest, ACorruptBookIsSetAsideAndTheStartGoesOn) {
  write_file(book_, "{\"version\":1,");
  auto built = build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  auto& app = std::get<BuiltApplication>(*built);
  auto viewer = lock_viewer_state(*app.state);
  ASSERT_TRUE(viewer.has_value());
  EXPECT_TRUE((*viewer)->book.entries.empty());
  EXPECT_EQ(read_file(book_.string() + ".bak"), "{\"version\":1,");
  EXPECT_TRUE(parse_viewer_book(read_file(book_)).has_value());
}

TEST_F(BuilderBookTest, TheStateKeepsTheProtectorForThePasswordOfLaterSaves) {
  write_file(book_, R"({"version":1,"username":"op","deviceName":"pc","password":"açık",)"
                    R"("entries":[]})");
  auto built = build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  EXPECT_EQ(read_file(book_).find("açık"), std::string::npos);
  auto& app = std::get<BuiltApplication>(*built);
  auto viewer = lock_viewer_state(*app.state);
  ASSERT_TRUE(viewer.has_value());
  EXPECT_EQ(operator_credentials(**viewer).password, "açık");
  const int calls = protector_->protect_calls();
  ASSERT_TRUE(update_operator_profile(**viewer, "op", "pc", "yeni"));
  EXPECT_EQ(protector_->protect_calls(), calls + 1);
  EXPECT_EQ(read_file(book_).find("yeni"), std::string::npos);
}

TEST_F(BuilderBookTest, ABookThatCannotBeWrittenStopsTheStart) {
  std::filesystem::create_directories(book_);
  auto built = build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), core::StartupError::Kind::Viewer);
  EXPECT_NE(built.error().text().find(book_.string()), std::string::npos);
}

// The unified program takes over the earlier product's autostart entry at start: it
// then starts this program hidden, and the earlier entry is gone.
TEST(BuilderStart, UnifiedProgramMovesTheEarlierAutostartEntry) {
  TempDir dir;
  const core::UserBaseFolders bases{dir / "data", dir / "config"};
  platform::FakeInstanceRegistry instances;
  platform::FakeAutostartStore autostart;
  autostart.entries["KUP7"] = {"C:/KUP7/kup7.exe"};
  auto built = build_application({.kind = core::AppKind::Velmarot,
                                  .bases = bases,
                                  .args = {},
                                  .instances = instances,
                                  .protector = std::make_shared<platform::FakeDataProtector>(),
                                  .autostart = &autostart});
  core::reset_logging_for_tests();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  ASSERT_TRUE(std::holds_alternative<BuiltApplication>(*built));
  EXPECT_FALSE(autostart.entries.contains("KUP7"));
  ASSERT_TRUE(autostart.entries.contains("Velmarot"));
  const auto& command = autostart.entries.at("Velmarot");
  ASSERT_EQ(command.size(), 2u);
  EXPECT_EQ(command[0], running_program_file().value());
  EXPECT_EQ(command[1], "--background");
}

// Every folder the program keeps secrets in is out of a peer's reach: the vendor folders
// of the data and configuration homes, with the earlier programs' data folders (which the
// migration copies from and leaves as they are), and the secret folders the program names.
TEST(BuilderStart, NoFolderOfTheProgramIsWithinAPeersReach) {
  TempDir dir;
  const core::UserBaseFolders bases{dir / "data", dir / "config"};
  const auto earlier = [&](std::string_view program) {
    return dir / "data" / "halvernis" / program / "data" / "secret.txt";
  };
  for (const auto* program : {"KUP7", "Halvernis Client", "Halvernis Viewer"}) {
    write_file(earlier(program), "00");
  }
  write_file(dir / "keys" / "user.key", "key");
  write_file(dir / "home" / "a.txt", "a");
  platform::FakeInstanceRegistry instances;
  auto built = build_application({.kind = core::AppKind::Velmarot,
                                  .bases = bases,
                                  .args = {},
                                  .instances = instances,
                                  .protector = std::make_shared<platform::FakeDataProtector>(),
                                  .secret_folders = {dir / "keys"}});
  core::reset_logging_for_tests();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  auto& app = std::get<BuiltApplication>(*built);
  auto locked = app.state->transfers->lock();
  ASSERT_TRUE(locked);
  const auto& own = (*locked)->private_folders;
  struct Case {
    std::filesystem::path path;
    PathKind kind;
    bool reached;
  } cases[] = {
      {dir / "home" / "a.txt", PathKind::File, true},
      {dir / "data", PathKind::Folder, true},
      {earlier("KUP7"), PathKind::File, false},
      {earlier("Halvernis Client"), PathKind::File, false},
      {earlier("Halvernis Viewer"), PathKind::File, false},
      {dir / "data" / "halvernis", PathKind::Folder, false},
      {dir / "data" / "halvernis" / "Velmarot" / "data" / "device-identity.json", PathKind::File,
       false},
      {dir / "data" / "halvernis" / "Velmarot" / "data" / "logs", PathKind::Folder, false},
      {dir / "config" / "halvernis" / "Velmarot" / "config", PathKind::Folder, false},
      {dir / "keys" / "user.key", PathKind::File, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_peer_path(c.path.string(), c.kind, own);
    EXPECT_EQ(opened.has_value(), c.reached);
    if (!c.reached && !opened) {
      EXPECT_EQ(opened.error().text, "Erişim izni yok.");
    }
  }
}

// A start that could not claim the instance (no usable instance folder) cannot tell
// whether another start runs on the same data folder: it leaves the running one's
// temporary files and their record alone.
TEST(BuilderStart, AStartWithoutTheClaimLeavesARunningStartsTemporaryFiles) {
  TempDir dir;
  const core::UserBaseFolders bases{dir / "data", dir / "config"};
  platform::FakeInstanceRegistry instances;
  auto start = [&] {
    auto built = build_application({.kind = core::AppKind::Velmarot,
                                    .bases = bases,
                                    .args = {},
                                    .instances = instances,
                                    .protector = std::make_shared<platform::FakeDataProtector>()});
    core::reset_logging_for_tests();
    EXPECT_TRUE(built.has_value()) << built.error().text();
    EXPECT_TRUE(built && std::holds_alternative<BuiltApplication>(*built));
    return std::get<BuiltApplication>(std::move(*built));
  };
  const auto running = start();
  std::filesystem::create_directories(dir / "inbox");
  const core::UniqueFd inbox(::open((dir / "inbox").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name = new_temporary_file_name();
  auto recorded = (*running.state->transfers->lock())->temporary_files->note(inbox.get(), name);
  write_file(dir / "inbox" / name, "being received");
  recorded.made(inbox.get());
  const auto record = running.state->paths.data_dir / "partial-files.json";
  ASSERT_NE(read_file(record).find(name), std::string::npos);

  instances.fail_claims("no instance folder");
  const auto second = start();
  EXPECT_TRUE(std::filesystem::exists(dir / "inbox" / name));
  EXPECT_NE(read_file(record).find(name), std::string::npos);
  EXPECT_FALSE((*second.state->transfers->lock())->temporary_files);
}

}  // namespace
}  // namespace hv::desktop
