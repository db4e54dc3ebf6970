/*
 * Starts the whole application through build_application on temporary folders and looks at what
 * the start leaves behind. One group covers the address book: a corrupt one, one with a readable
 * password, and one that cannot be written. The others cover the login entry, the folders a peer
 * must not open, and a second start on a data folder already in use. Registries, protectors and
 * login entries are fakes, while files, links and descriptors are real. Logging is reset after the
 * starts, because its state outlives the application that set it up.
 */
#include "desktop/program/builder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "desktop/book/viewer_book.hpp"
#include "desktop/exchange/safe_files.hpp"
#include "desktop/exchange/transfer_manager.hpp"
#include "desktop/program/autostart.hpp"
#include "desktop/state/shared_state.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_data_protector.hpp"
#include "platform/fake/fake_single_instance.hpp"
#include "platform/known_folders.hpp"
#include "platform/program_folders.hpp"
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
  // Works out the book's path beforehand, so that a test can put a file there before the start. A
  // constructor cannot use the ASSERT macros, hence the plain check before the path is used.
  BuilderBookTest() {
    auto paths = core::resolve_app_paths(core::AppKind::Viewer, bases_);
    EXPECT_TRUE(paths.has_value());
    if (paths) book_ = core::viewer_book_path(*paths);
  }
  // Runs before the members are destroyed, so logging is reset while `dir_` still exists.
  ~BuilderBookTest() override { core::reset_logging_for_tests(); }

  // Can be called after a test has prepared the book; the outcome is returned unchecked, as one
  // test expects an error.
  std::expected<BuildOutcome, core::StartupError> build() {
    auto built = build_application({.kind = core::AppKind::Viewer,
                                    .bases = bases_,
                                    .args = {},
                                    .instances = instances_,
                                    .protector = protector_});
    core::reset_logging_for_tests();
    return built;
  }

  // Must stay above `bases_`, which is built from it: members are initialised in the order they
  // are declared.
  TempDir dir_;
  core::UserBaseFolders bases_{dir_ / "data", dir_ / "config"};
  std::filesystem::path book_;
  platform::FakeInstanceRegistry instances_;
  // Shared with the application, so a test can count the calls made through it after the start.
  std::shared_ptr<platform::FakeDataProtector> protector_ =
      std::make_shared<platform::FakeDataProtector>();
};

// The planted text is JSON that breaks off. It has to survive unchanged in the ".bak" file, while
// the book's own path gets a new file that can be parsed.
TEST_F(BuilderBookTest, ACorruptBookIsSetAsideAndTheStartGoesOn) {
  write_file(book_, "{\"version\":1,");
  auto built = build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  // std::get throws if the start ended in another outcome, which fails the test.
  auto& app = std::get<BuiltApplication>(*built);
  auto viewer = lock_viewer_state(*app.state);
  ASSERT_TRUE(viewer.has_value());
  EXPECT_TRUE((*viewer)->book.entries.empty());
  EXPECT_EQ(read_file(book_.string() + ".bak"), "{\"version\":1,");
  EXPECT_TRUE(parse_viewer_book(read_file(book_)).has_value());
}

// The planted book holds its password in plain text. The start has to rewrite it in protected
// form, and a later change of the password has to go through the same protector.
TEST_F(BuilderBookTest, TheStateKeepsTheProtectorForThePasswordOfLaterSaves) {
  write_file(book_, R"({"version":1,"username":"op","deviceName":"pc","password":"açık",)"
                    R"("entries":[]})");
  auto built = build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  // Checked before the test changes anything, so it was the start that removed the plain text from
  // the file.
  EXPECT_EQ(read_file(book_).find("açık"), std::string::npos);
  auto& app = std::get<BuiltApplication>(*built);
  auto viewer = lock_viewer_state(*app.state);
  ASSERT_TRUE(viewer.has_value());
  // In memory the password is still readable; it is the stored form that changed.
  EXPECT_EQ(operator_credentials(**viewer).password, "açık");
  // Taken after the start, so calls made during it do not count towards the one expected below.
  const int calls = protector_->protect_calls();
  ASSERT_TRUE(update_operator_profile(**viewer, "op", "pc", "yeni"));
  EXPECT_EQ(protector_->protect_calls(), calls + 1);
  EXPECT_EQ(read_file(book_).find("yeni"), std::string::npos);
}

// A folder stands where the file should be. Unlike permission bits, this also stops a write when
// the tests run as root. The error has to name the path, so that the user can find it.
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
  // The outcome has more than one form, and a value alone does not mean that an application was
  // built.
  ASSERT_TRUE(std::holds_alternative<BuiltApplication>(*built));
  EXPECT_FALSE(autostart.entries.contains("KUP7"));
  ASSERT_TRUE(autostart.entries.contains("Velmarot"));
  const auto& command = autostart.entries.at("Velmarot");
  // Stops the test here if the size is wrong, since the lines below index into the command.
  ASSERT_EQ(command.size(), 2u);
  // The running program is the test binary here, so the expected path is asked for instead of
  // written out.
  EXPECT_EQ(command[0], running_program_file().value());
  EXPECT_EQ(command[1], "--background");
}

// An instance started as scripts/run.sh starts a profile (its own XDG folders under the
// state home) in an account whose default layout holds the main instance's secrets and the
// earlier programs' data, while the instance's data folder and another profile's are links
// to another disk, and its logs folder a link to a third place. A main instance with XDG
// folders of its own started before it, and a profile with its data on another disk is
// made while it runs. No folder of any layout is within a peer's reach, wherever it really
// is.
TEST(BuilderStart, NoFolderOfTheProgramInAnyLayoutIsWithinAPeersReach) {
  namespace fs = std::filesystem;
  TempDir dir;
  // Everything below hangs from this one temporary home, the run folder, a disk folder and a
  // separate XDG folder, so the real account is not touched.
  const fs::path home = dir / "home";
  const fs::path share = home / ".local" / "share";
  const fs::path profiles = home / ".local" / "state" / "velmarot-profiles";
  const fs::path profile = profiles / "host";
  // These place the instance in its own profile. The default layout is not named by any XDG
  // variable here and can be found through HOME or the account's folders.
  const std::map<std::string, std::string, std::less<>> variables = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (profile / "data").string()},
      {"XDG_CONFIG_HOME", (profile / "config").string()},
      {"XDG_RUNTIME_DIR", (profile / "runtime").string()}};
  const platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(name);
    return it == variables.end() ? std::nullopt : std::optional(it->second);
  };
  // The file has to exist: opening a missing path would fail as well, and a refusal would then
  // prove nothing.
  const auto secret = [&](const fs::path& path) {
    write_file(path, "secret");
    return path;
  };
  // Gives the data folder of a program under a data home, so that the same layout can be laid out
  // at several places.
  const auto data_of = [](const fs::path& data_home, std::string_view program) {
    return data_home / "halvernis" / program / "data";
  };
  // The default layout, as the main instance and the earlier programs left it.
  const fs::path main_identity = secret(data_of(share, "Velmarot") / "device-identity.json");
  const fs::path earlier_identity = secret(data_of(share, "KUP7") / "device-identity.json");
  const fs::path main_key = secret(share / "velmarot-keys" / "user.key");
  const fs::path main_config =
      secret(home / ".config" / "halvernis" / "Velmarot" / "config" / "app.toml");
  // Sockets are planted in two places, one under the data home and one under the runtime folder,
  // since an instance folder may be in either.
  const fs::path main_socket = secret(share / "velmarot-instance" / "Velmarot-main.sock");
  const fs::path session_socket = secret(dir / "run" / "velmarot" / "Velmarot-main.sock");
  const fs::path run_ca = secret(home / ".local" / "state" / "velmarot-run" / "ca-47800.key");
  // A main instance whose own variables place its folders elsewhere, started once.
  const fs::path record = home / ".local" / "state" / "velmarot-layouts";
  // The runtime folder here is the account's, not the profile's own from the variables above. The
  // record folder is what lets layouts noted by other starts be found.
  const platform::AccountFolders account{
      .homes = {home}, .runtime_dir = dir / "run", .layout_records = {{record, home, false}}};
  const fs::path own_xdg = dir / "own-xdg";
  const fs::path own_identity =
      secret(data_of(own_xdg / "data", "Velmarot") / "device-identity.json");
  const fs::path own_key = secret(own_xdg / "data" / "velmarot-keys" / "user.key");
  const fs::path own_config =
      secret(own_xdg / "config" / "halvernis" / "Velmarot" / "config" / "app.toml");
  // Neither the variables nor the home folder lead to "own-xdg", so this record is what ties those
  // folders to the account.
  ASSERT_FALSE(platform::record_program_layout(
                   platform::environment_of({{"HOME", home.string()},
                                             {"XDG_DATA_HOME", (own_xdg / "data").string()},
                                             {"XDG_CONFIG_HOME", (own_xdg / "config").string()}}),
                   account, std::chrono::seconds(5))
                   .error);
  // The data folders kept on another disk through a link.
  const fs::path disk = dir / "disk";
  fs::create_directories(disk / "host-data");
  // A link can be made only where its parent exists and its own name is still free, so the folders
  // are created down to the parent and no further.
  fs::create_directories(data_of(profile / "data", "Velmarot").parent_path());
  fs::create_directory_symlink(disk / "host-data", data_of(profile / "data", "Velmarot"));
  fs::create_directories(disk / "host-logs");
  // Placed inside the first link's target, so the path from the profile to its logs passes through
  // two links.
  fs::create_directory_symlink(disk / "host-logs", disk / "host-data" / "logs");
  // Belongs to another profile, which this instance was not started with; its data is also reached
  // through a link.
  const fs::path other_unattended = secret(disk / "other-data" / "unattended.json");
  fs::create_directories(data_of(profiles / "other" / "data", "Velmarot").parent_path());
  fs::create_directory_symlink(disk / "other-data",
                               data_of(profiles / "other" / "data", "Velmarot"));
  // Lies in the same home but in no folder of the program. It must open, or the test could pass by
  // refusing everything.
  const fs::path ordinary = secret(home / "shared" / "a.txt");

  // Built on the lookup above instead of the process's environment. That lookup refers to
  // `variables`, which is declared before the application and so outlives it.
  const platform::XdgKnownFolders folders(env);
  platform::FakeInstanceRegistry instances;
  // The private folders are given as a function that asks for the current ones, not as a finished
  // list. That is what lets a profile made after the start be covered.
  auto built = build_application({.kind = core::AppKind::Velmarot,
                                  .bases = platform::user_base_folders(folders),
                                  .args = {},
                                  .instances = instances,
                                  .protector = std::make_shared<platform::FakeDataProtector>(),
                                  .private_folders = private_folders_from(
                                      [folders = std::make_shared<platform::ProgramFolders>(
                                           env, account)] { return folders->now(); })});
  core::reset_logging_for_tests();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  auto& app = std::get<BuiltApplication>(*built);
  // Held until the end of the test, because the state's private folders are read through it.
  auto locked = app.state->transfers->lock();
  ASSERT_TRUE(locked);
  // Made while the instance runs.
  const fs::path late_identity = secret(disk / "late-data" / "device-identity.json");
  // The link is created after the start has finished, so nothing worked out during the start can
  // have included it.
  fs::create_directories(data_of(profiles / "late" / "data", "Velmarot").parent_path());
  fs::create_directory_symlink(disk / "late-data", data_of(profiles / "late" / "data", "Velmarot"));
  const auto own = (*locked)->private_folders;
  // The file has to be at the far end of both links before the last row below can mean anything.
  ASSERT_TRUE(fs::exists(disk / "host-logs" / "security.log"));
  // `reached` says whether opening should succeed. Folders that merely contain private ones, such
  // as `share` and `disk`, do open; the private ones inside them do not. The rows under `disk` use
  // the real location instead of the link, so that going round the link is refused as well.
  struct Case {
    fs::path path;
    PathKind kind;
    bool reached;
  } cases[] = {
      {ordinary, PathKind::File, true},
      {share, PathKind::Folder, true},
      {disk, PathKind::Folder, true},
      {main_identity, PathKind::File, false},
      {earlier_identity, PathKind::File, false},
      {main_key, PathKind::File, false},
      {main_config, PathKind::File, false},
      {main_socket.parent_path(), PathKind::Folder, false},
      {session_socket.parent_path(), PathKind::Folder, false},
      {run_ca, PathKind::File, false},
      {disk / "host-data", PathKind::Folder, false},
      {disk / "host-data" / "device-identity.json", PathKind::File, false},
      {disk / "host-data" / "logs", PathKind::Folder, false},
      {other_unattended, PathKind::File, false},
      {own_identity, PathKind::File, false},
      {own_key, PathKind::File, false},
      {own_config, PathKind::File, false},
      {late_identity, PathKind::File, false},
      {disk / "late-data", PathKind::Folder, false},
      {disk / "host-logs", PathKind::Folder, false},
      {disk / "host-logs" / "security.log", PathKind::File, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Goes through the same call whether a file or a folder is asked for; `kind` tells it which is
    // expected.
    auto opened = open_peer_path(c.path.string(), c.kind, own);
    EXPECT_EQ(opened.has_value(), c.reached);
    // The error is read only if there is one, since reading it from a successful result would be
    // undefined. Its text says that access is not allowed, which tells a refusal from a missing
    // file.
    if (!c.reached && !opened) {
      EXPECT_EQ(opened.error().text, "Erişim izni yok.");
    }
  }
}

// Another start on the same data folder while the first runs: one whose runtime folder
// differs (so its single-instance claim succeeds), and one that could not claim at all
// (no usable instance folder). Neither touches the running start's temporary files or
// their record, nor records its own there.
TEST(BuilderStart, AnotherStartOnTheDataFolderLeavesARunningStartsTemporaryFiles) {
  TempDir dir;
  // The same folders are used for all three starts; just the registry changes.
  const core::UserBaseFolders bases{dir / "data", dir / "config"};
  // Takes the registry as an argument, so the caller decides whether the start sees another one's
  // claim.
  auto start = [&](platform::InstanceRegistry& instances) {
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
  // Separate registries know nothing of each other's claims, as with separate runtime folders.
  platform::FakeInstanceRegistry first_runtime;
  // Kept until the end of the test, so the first start is still running during the others.
  const auto running = start(first_runtime);
  std::filesystem::create_directories(dir / "inbox");
  // The inbox is handed over as an open folder, and the temporary file is named relative to it.
  const core::UniqueFd inbox(::open((dir / "inbox").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name = new_temporary_file_name();
  // The name is noted first, the file is made next, and `made` is called once it exists. The
  // returned object stays in scope for the rest of the test, like a transfer still under way.
  auto recorded = (*running.state->transfers->lock())->temporary_files->note(inbox.get(), name);
  write_file(dir / "inbox" / name, "being received");
  recorded.made(inbox.get());
  const auto record = running.state->paths.data_dir / "partial-files.json";
  // The text is kept for comparison. The check below makes sure it really holds the name, as two
  // records without it would also be equal.
  const std::string named = read_file(record);
  ASSERT_NE(named.find(name), std::string::npos);

  platform::FakeInstanceRegistry other_runtime;
  platform::FakeInstanceRegistry no_runtime;
  // This registry fails for a reason other than a running instance, so the start goes on as the
  // instance but without a signal.
  no_runtime.fail_claims("no instance folder");
  for (auto* instances : {&other_runtime, &no_runtime}) {
    // Ends with this round of the loop, while `running` and its file remain.
    const auto second = start(*instances);
    EXPECT_TRUE(std::filesystem::exists(dir / "inbox" / name));
    // The whole text is compared, so an added, removed or reordered entry would show.
    EXPECT_EQ(read_file(record), named);
    const std::string own = new_temporary_file_name();
    // The second start can still ask for a note, but the shared record must stay as it was. The
    // result is kept in a variable so that it is alive during the comparison.
    auto unrecorded = (*second.state->transfers->lock())->temporary_files->note(inbox.get(), own);
    EXPECT_EQ(read_file(record), named);
  }
}

}  // namespace
}  // namespace hv::desktop
