/*
 * Checks how the login entry is enabled, disabled, recognised and taken over from the earlier
 * product. The tests run against an in-memory store whose entries can be planted and whose writes
 * and removals can be made to fail. Variables are passed in through a lookup function, so the
 * environment of the machine running the tests plays no part in them.
 */
#include "desktop/program/autostart.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/fake/fake_autostart.hpp"

namespace hv::desktop {
namespace {

using Command = std::vector<std::string>;

// `own_` is the command expected for `program_` when no variable changes it; the tests compare
// stored entries with it.
class AutostartEntry : public ::testing::Test {
 protected:
  platform::FakeAutostartStore store_;
  const ProgramPath program_ = std::filesystem::path("/opt/velmarot/velmarot");
  const Command own_ = {"/opt/velmarot/velmarot", "--background"};
  // Answers that any variable is unset.
  const platform::EnvLookup no_env_ = [](std::string_view) { return std::nullopt; };
};

TEST_F(AutostartEntry, EnableTwiceWritesTheSameEntryAndRemovesTheEarlierProduct) {
  store_.entries["KUP7"] = {"/old/kup7.exe"};
  // The second round starts with the entry already present and the earlier one gone, and has to
  // give the same result.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(set_autostart_entry(store_, program_, true, no_env_).has_value());
    EXPECT_EQ(store_.entries.at("Velmarot"), own_);
    EXPECT_TRUE(autostart_enabled(store_, program_, no_env_));
  }
  EXPECT_FALSE(store_.entries.contains("KUP7"));
}

// What counts is whether the entry is still there afterwards: a removal that fails is an error
// when the entry remains, and a success when there was none.
TEST_F(AutostartEntry, DisableOutcomes) {
  struct Case {
    const char* name;
    bool present;
    bool remove_fails;
    std::optional<std::string_view> error;
  };
  // The last two rows fail in the same way and differ in whether the entry exists.
  const Case cases[] = {
      {"present", true, false, std::nullopt},
      {"absent: nothing to do", false, false, std::nullopt},
      {"cannot be removed", true, true, kAutostartRemoveFailed},
      {"removal fails but it is gone", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each row, so that an entry or an error set for one does not carry over to
    // the next.
    platform::FakeAutostartStore store;
    if (c.present) store.entries["Velmarot"] = own_;
    if (c.remove_fails) store.remove_error = "denied";
    auto r = set_autostart_entry(store, program_, false, no_env_);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
      EXPECT_FALSE(autostart_enabled(store, program_, no_env_));
    }
  }
}

// Each failure gives its own fixed text; the store's "read-only" and the path's "no /proc" are not
// what the caller receives.
TEST_F(AutostartEntry, EnableFailures) {
  auto r = set_autostart_entry(store_, std::unexpected(std::string("no /proc")), true, no_env_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kProgramPathUnknown);
  // The program path is known this time, which leaves the write as the step that fails.
  store_.write_error = "read-only";
  r = set_autostart_entry(store_, program_, true, no_env_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kAutostartWriteFailed);
}

// The entry has to name this program's file. A copy installed elsewhere does not count, while
// "/opt/velmarot/./velmarot" does, because it is the same path once normalised, and the missing
// "--background" makes no difference.
TEST_F(AutostartEntry, EnabledOnlyWhenTheEntryStartsThisProgram) {
  EXPECT_FALSE(autostart_enabled(store_, program_, no_env_));
  store_.entries["Velmarot"] = {"/other/install/velmarot", "--background"};
  EXPECT_FALSE(autostart_enabled(store_, program_, no_env_)) << "an entry of another copy";
  store_.entries["Velmarot"] = {"/opt/velmarot/./velmarot"};
  EXPECT_TRUE(autostart_enabled(store_, program_, no_env_));
  // The matching entry is still stored, so the unknown program path alone makes this false.
  EXPECT_FALSE(autostart_enabled(store_, std::unexpected(std::string("unknown")), no_env_));
}

// The entry starts the program as it runs now: through the launcher that set it up
// (which also starts the local server), or with the CA file it trusts.
TEST_F(AutostartEntry, LoginCommandCarriesWhatReachesTheServer) {
  struct Case {
    // Each row gives the variables and the whole command expected from them. An empty CA setting
    // counts as unset, and a launcher replaces both the program and the CA assignment.
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    Command expected;
  } cases[] = {
      {"plain", {}, own_},
      {"empty CA setting", {{"HV_TLS_CERT", ""}}, own_},
      {"a CA to trust",
       {{"HV_TLS_CERT", "/home/a/ca.pem"}},
       {"/usr/bin/env", "HV_TLS_CERT=/home/a/ca.pem", "/opt/velmarot/velmarot", "--background"}},
      {"a launcher wins",
       {{"HV_TLS_CERT", "/home/a/ca.pem"}, {"HV_LAUNCHER", "/src/velmarot/scripts/run.sh"}},
       {"/src/velmarot/scripts/run.sh", "--background"}},
      {"a relative launcher is not taken", {{"HV_LAUNCHER", "scripts/run.sh"}}, own_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refers to the current row, so it must not be used after this round of the loop.
    const platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // The same row is checked three ways: the command as built, as stored, and as recognised
    // again. The last matters because the first word may be the launcher or "/usr/bin/env" instead
    // of the program.
    EXPECT_EQ(login_command(*program_, env), c.expected);
    platform::FakeAutostartStore store;
    ASSERT_TRUE(set_autostart_entry(store, program_, true, env).has_value());
    EXPECT_EQ(store.entries.at("Velmarot"), c.expected);
    EXPECT_TRUE(autostart_enabled(store, program_, env));
  }
  // A relative CA path is made absolute: the login session starts elsewhere.
  const platform::EnvLookup relative = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HV_TLS_CERT") return "ca.pem";
    return std::nullopt;
  };
  // Word 0 is "/usr/bin/env", so the assignment is word 1. The expected value is worked out from
  // the folder the test runs in.
  EXPECT_EQ(login_command(*program_, relative)[1],
            "HV_TLS_CERT=" + (std::filesystem::current_path() / "ca.pem").string());
}

// The earlier entry is gone in all four rows. Ours is written when just the earlier one exists,
// and is left as it was when already present.
TEST_F(AutostartEntry, MigrationMovesOrDropsTheEarlierEntry) {
  struct Case {
    const char* name;
    std::optional<Command> legacy;
    std::optional<Command> current;
    std::optional<Command> expected;
  };
  // Differs from `own_`, so an entry that was kept can be told from one that was rewritten.
  const Command elsewhere = {"/elsewhere/velmarot", "--background"};
  const Case cases[] = {
      {"nothing to move", std::nullopt, std::nullopt, std::nullopt},
      {"only the earlier one", Command{"C:/kup7.exe"}, std::nullopt, own_},
      {"both: ours keeps its data", Command{"C:/kup7.exe"}, elsewhere, elsewhere},
      {"ours alone is left alone", std::nullopt, elsewhere, elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeAutostartStore store;
    if (c.legacy) store.entries["KUP7"] = *c.legacy;
    if (c.current) store.entries["Velmarot"] = *c.current;
    migrate_autostart_entry(store, program_, no_env_);
    EXPECT_FALSE(store.entries.contains("KUP7"));
    // Reading gives an optional, so the row without any entry compares equal to an empty
    // expectation.
    EXPECT_EQ(store.read("Velmarot"), c.expected);
  }
}

// Removing the earlier entry does not depend on writing ours. With the write refused, the store
// ends up empty and neither program starts at login.
TEST_F(AutostartEntry, FailedMigrationStillDropsTheEarlierEntry) {
  store_.entries["KUP7"] = {"C:/kup7.exe"};
  store_.write_error = "read-only";
  migrate_autostart_entry(store_, program_, no_env_);
  EXPECT_TRUE(store_.entries.empty());
}

}  // namespace
}  // namespace hv::desktop
