/*
 * Checks the shell commands that read the application's state or use its clipboard. Most tests
 * build a TestApp, call a command directly and compare the answer with the state or with its exact
 * JSON text. Failures are brought about by making the fake clipboard refuse, by leaving out the
 * host part or by poisoning a lock, and they must come back as an answer. The in-process clipboard
 * is tested alone, without an application.
 */
#include <gtest/gtest.h>

#include "desktop/commands/shell_commands.hpp"
#include "desktop/state/shared_state.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

using testing::TestApp;

TEST(ShellCommandsCopyCode, PutsTheGroupedCodeOnTheClipboard) {
  TestApp t;
  // The code is read from the state, then expected in three groups of three: 123456789 would be
  // copied as "123 456 789".
  const std::string code = *connection_code(t.s());
  ASSERT_TRUE(copy_connection_code(t.handle()));
  EXPECT_EQ(*t.clipboard->text(),
            code.substr(0, 3) + " " + code.substr(3, 3) + " " + code.substr(6, 3));
}

TEST(ShellCommandsCopyCode, FailuresAnswerFalse) {
  {
    SCOPED_TRACE("clipboard refuses");
    TestApp t;
    // Here the code can be read and the clipboard is what fails; in the two cases below the code
    // itself is out of reach, so the clipboard must stay untouched.
    t.clipboard->fail_with("no owner");
    EXPECT_FALSE(copy_connection_code(t.handle()));
  }
  {
    SCOPED_TRACE("no host part");
    TestApp t(core::AppKind::Viewer);
    EXPECT_FALSE(copy_connection_code(t.handle()));
    EXPECT_FALSE(t.clipboard->text()) << "nothing was put on the clipboard";
  }
  {
    SCOPED_TRACE("host lock poisoned");
    TestApp t;
    t.s().client_part->poison();
    EXPECT_FALSE(copy_connection_code(t.handle()));
    EXPECT_FALSE(t.clipboard->text()) << "nothing was put on the clipboard";
  }
}

TEST(ShellCommandsRuntime, ReadOnlyMembersOfTheState) {
  TestApp t;
  // Compared as text, so the names and the order of the fields are fixed as well as their values.
  EXPECT_EQ(
      payload_text(get_runtime_status(t.s())),
      R"({"configSource":"embedded:config/app.toml","brandingSource":"embedded:config/branding.json",)"
      R"("logDirectory":"/data/velmarot/logs","dataDirectory":"/data/velmarot","locale":"tr","theme":"dark"})");
  const BrandingPayload branding = get_branding(t.s());
  EXPECT_EQ(branding.branding, t.s().branding);
  EXPECT_EQ(branding.source, "embedded:config/branding.json");

  const core::BuildInfo info = get_app_info(t.handle());
  EXPECT_EQ(info.version, "2.3.4");
  EXPECT_EQ(info.app_kind, core::AppKind::Velmarot);
  EXPECT_EQ(info.app_name, "Velmarot");
  EXPECT_EQ(info.phase, 3);
}

TEST(ShellCommandsRuntime, FoldersThatAreNotUtf8AreShownLossily) {
  AppStateInit init;
  // The byte 0xFF never occurs in UTF-8. It must come out as the replacement character U+FFFD,
  // because these paths go into JSON text.
  init.paths.data_dir = "/data/\xff";
  init.paths.logs_dir = "/data/\xff/logs";
  AppState state(std::move(init));
  const PathsInfo paths = get_runtime_status(state);
  EXPECT_EQ(paths.data_directory, "/data/\uFFFD");
  EXPECT_EQ(paths.log_directory, "/data/\uFFFD/logs");
}

TEST(ShellCommandsDirectoryStatus, CopiesTheTextOrGivesTheLockText) {
  TestApp t;
  // "idle" is the state before anything has been written to it.
  EXPECT_EQ(payload_text(*get_directory_status(t.s())), R"({"state":"idle"})");
  **t.s().directory_status.lock() = "online";
  EXPECT_EQ(get_directory_status(t.s())->state, "online");
  // The poisoned lock still guards the text "online", but the command answers with an error
  // instead of that value.
  t.s().directory_status.poison();
  auto status = get_directory_status(t.s());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Dizin durumu kilitlenemedi");
}

TEST(ShellCommandsElevation, AlwaysSupportedAndAsked) {
  platform::FakeElevation elevation;
  // One fake is changed between calls, so the answer has to follow its present value; supported
  // stays true either way.
  for (bool elevated : {false, true}) {
    elevation.elevated = elevated;
    const ElevationStatus status = get_elevation_status(elevation);
    EXPECT_TRUE(status.supported);
    EXPECT_EQ(status.elevated, elevated);
  }
  EXPECT_EQ(payload_text(get_elevation_status(elevation)), R"({"supported":true,"elevated":true})");
}

TEST(ShellCommandsCopyCode, TheInProcessClipboardReadsBackWhatWasCopied) {
  auto clipboard = platform::make_in_process_clipboard();
  EXPECT_FALSE(clipboard->text()) << "a new clipboard holds no text";
  ASSERT_TRUE(clipboard->set_text("123 456 789").has_value());
  // The second text replaces the first; nothing is appended.
  ASSERT_TRUE(clipboard->set_text("987 654 321").has_value());
  EXPECT_EQ(*clipboard->text(), "987 654 321");
}

TEST(ShellCommandsCopyCode, TheInProcessClipboardTakesNoCopiedFiles) {
  // No other program can paste from it: received files must not be reported as copied.
  auto clipboard = platform::make_in_process_clipboard();
  // The temporary folder exists, so the refusal cannot be put down to a missing path.
  const std::filesystem::path file = std::filesystem::temp_directory_path();
  const std::vector<std::filesystem::path> paths{file};
  EXPECT_FALSE(clipboard->set_files(paths).has_value());
  EXPECT_TRUE(clipboard->files().empty());
}

}  // namespace
}  // namespace hv::desktop
