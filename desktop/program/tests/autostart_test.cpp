#include "desktop/program/autostart.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_autostart.hpp"

namespace hv::desktop {
namespace {

using Command = std::vector<std::string>;

class AutostartEntry : public ::testing::Test {
 protected:
  platform::FakeAutostartStore store_;
  const ProgramPath program_ = std::filesystem::path("/opt/velmarot/velmarot");
  const Command own_ = {"/opt/velmarot/velmarot", "--background"};
};

TEST_F(AutostartEntry, EnableTwiceWritesTheSameEntryAndRemovesTheEarlierProduct) {
  store_.entries["KUP7"] = {"/old/kup7.exe"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(set_autostart_entry(store_, program_, true).has_value());
    EXPECT_EQ(store_.entries.at("Velmarot"), own_);
    EXPECT_TRUE(autostart_enabled(store_, program_));
  }
  EXPECT_FALSE(store_.entries.contains("KUP7"));
}

TEST_F(AutostartEntry, DisableOutcomes) {
  struct Case {
    const char* name;
    bool present;
    bool remove_fails;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"present", true, false, std::nullopt},
      {"absent: nothing to do", false, false, std::nullopt},
      {"cannot be removed", true, true, kAutostartRemoveFailed},
      {"removal fails but it is gone", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeAutostartStore store;
    if (c.present) store.entries["Velmarot"] = own_;
    if (c.remove_fails) store.remove_error = "denied";
    auto r = set_autostart_entry(store, program_, false);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
      EXPECT_FALSE(autostart_enabled(store, program_));
    }
  }
}

TEST_F(AutostartEntry, EnableFailures) {
  auto r = set_autostart_entry(store_, std::unexpected(std::string("no /proc")), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kProgramPathUnknown);
  store_.write_error = "read-only";
  r = set_autostart_entry(store_, program_, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kAutostartWriteFailed);
}

TEST_F(AutostartEntry, EnabledOnlyWhenTheEntryStartsThisProgram) {
  EXPECT_FALSE(autostart_enabled(store_, program_));
  store_.entries["Velmarot"] = {"/other/install/velmarot", "--background"};
  EXPECT_FALSE(autostart_enabled(store_, program_)) << "an entry of another copy";
  store_.entries["Velmarot"] = {"/opt/velmarot/./velmarot"};
  EXPECT_TRUE(autostart_enabled(store_, program_));
  EXPECT_FALSE(autostart_enabled(store_, std::unexpected(std::string("unknown"))));
}

TEST_F(AutostartEntry, MigrationMovesOrDropsTheEarlierEntry) {
  struct Case {
    const char* name;
    std::optional<Command> legacy;
    std::optional<Command> current;
    std::optional<Command> expected;
  };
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
    migrate_autostart_entry(store, program_);
    EXPECT_FALSE(store.entries.contains("KUP7"));
    EXPECT_EQ(store.read("Velmarot"), c.expected);
  }
}

TEST_F(AutostartEntry, FailedMigrationStillDropsTheEarlierEntry) {
  store_.entries["KUP7"] = {"C:/kup7.exe"};
  store_.write_error = "read-only";
  migrate_autostart_entry(store_, program_);
  EXPECT_TRUE(store_.entries.empty());
}

}  // namespace
}  // namespace hv::desktop
