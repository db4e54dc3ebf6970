/*
 * Runs the XDG autostart store against real files in a temporary folder. A command line written
 * under a name must read back unchanged, entries from other programs must yield their command or
 * count as absent, and failed writes and removals must be reported. The last test checks the
 * default folder by changing the process environment, which it restores before returning.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/autostart.hpp"
#include "testing/temp_dir.hpp"

namespace hv::platform {
namespace {

TEST(AutostartXdg, CommandLinesSurviveTheDesktopFile) {
  core::test_support::TempDir dir;
  auto store = make_xdg_autostart_store(dir.path() / "autostart");
  // These stress the Exec quoting in turn: a space, shell-special characters, the percent sign
  // that starts field codes such as %U, and a tab. The empty last argument must come back as an
  // element of its own, not vanish.
  const std::vector<std::vector<std::string>> cases = {
      {"/opt/velmarot/velmarot", "--background"},
      {"/home/a b/prog", "--background"},
      {"/tmp/we\"ird$`name\\x", "--background"},
      {"/tmp/100%/prog", "50%", "--background"},
      {"/tmp/tab\there", ""},
  };
  for (const auto& command : cases) {
    SCOPED_TRACE(command.front());
    ASSERT_TRUE(store->write("Velmarot", command).has_value());
    EXPECT_EQ(store->read("Velmarot"), command);
  }
}

TEST(AutostartXdg, WrittenEntryIsADesktopEntryWithQuotedProgram) {
  core::test_support::TempDir dir;
  auto store = make_xdg_autostart_store(dir.path());
  ASSERT_TRUE(store->write("Velmarot", {"/opt/v/velmarot", "--background"}).has_value());
  std::ifstream in(dir.path() / "Velmarot.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  EXPECT_NE(text.find("\nExec=\"/opt/v/velmarot\" --background\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
}

TEST(AutostartXdg, ForeignEntriesAreReadAsTheDesktopWouldRunThem) {
  core::test_support::TempDir dir;
  auto store = make_xdg_autostart_store(dir.path());
  struct Case {
    const char* file;
    std::optional<std::vector<std::string>> expected;
  };
  // The first entry loses its %U field code but keeps --tray after it. An Exec key outside the
  // [Desktop Entry] group does not count, and Hidden=true makes an otherwise valid entry absent.
  const Case cases[] = {
      {"[Desktop Entry]\nName=K\nExec=/usr/bin/kup7 %U --tray\n", {{"/usr/bin/kup7", "--tray"}}},
      {"[Desktop Entry]\nExec = \"/a b/c\"\n", {{"/a b/c"}}},
      {"[Other]\nExec=/x\n[Desktop Entry]\nName=x\n", std::nullopt},
      {"[Desktop Entry]\nExec=/x\nHidden=true\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/unterminated\n", std::nullopt},
      {"[Desktop Entry]\nExec=\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the store reads it.
    std::ofstream(dir.path() / "KUP7.desktop", std::ios::trunc) << c.file;
    EXPECT_EQ(store->read("KUP7"), c.expected);
  }
  // A folder where the entry's file should be is no entry.
  std::filesystem::create_directory(dir.path() / "Dir.desktop");
  EXPECT_EQ(store->read("Dir"), std::nullopt);
}

TEST(AutostartXdg, RemovingAMissingEntryFails) {
  core::test_support::TempDir dir;
  auto store = make_xdg_autostart_store(dir.path());
  EXPECT_FALSE(store->remove("Velmarot").has_value());
  ASSERT_TRUE(store->write("Velmarot", {"/p"}).has_value());
  EXPECT_TRUE(store->remove("Velmarot").has_value());
  EXPECT_EQ(store->read("Velmarot"), std::nullopt);
}

TEST(AutostartXdg, WriteFailsWhereNoFolderCanBeMade) {
  core::test_support::TempDir dir;
  std::ofstream(dir.path() / "blocker") << "x";
  auto store = make_xdg_autostart_store(dir.path() / "blocker" / "autostart");
  EXPECT_FALSE(store->write("Velmarot", {"/p"}).has_value());
}

TEST(AutostartXdg, DefaultFolderFromXdgConfigHomeOrHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // Copies are needed because the setenv calls below may invalidate the pointers getenv returned.
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("HOME", "/home/u", 1);
  // The checks use EXPECT, not ASSERT, so that a failure still reaches the lines that restore the
  // environment.
  EXPECT_EQ(default_autostart_dir(), std::filesystem::path("/cfg/autostart"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(default_autostart_dir(), std::filesystem::path("/home/u/.config/autostart"));
  ::unsetenv("HOME");
  EXPECT_EQ(default_autostart_dir(), std::nullopt);
  old_xdg ? ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  // Needs no else branch: HOME is already unset at this point.
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace hv::platform
