/*
 * Checks shell commands that take what they need as arguments, so no application is built here.
 * Fakes stand in for elevation, the autostart store and the clock, while open_link is given the
 * program to start as its opener. The tests look at both the answer and the side effects: what was
 * started, which callbacks ran and in what order, and what the store holds. A refused command must
 * leave these untouched.
 */
#include "desktop/commands/shell_commands.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_elevation.hpp"

namespace hv::desktop {
namespace {

TEST(ShellCommandsOpenLink, KindsAreMatchedExactly) {
  struct Case {
    const char* kind;
    std::optional<std::string_view> error;
  };
  // Another case or a trailing space already makes a kind unknown; nothing is trimmed or folded.
  const Case cases[] = {
      {"site", std::nullopt},  {"mail", std::nullopt}, {"Site", kUnknownLink},
      {"site ", kUnknownLink}, {"", kUnknownLink},     {"web", kUnknownLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The second argument is the program run on the link. "true" ends with success whatever it is
    // given, so no browser or mail program opens.
    auto r = open_link(c.kind, "true");
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
  // A known kind whose opener cannot be started gives the other error, so the two failures can be
  // told apart.
  auto r = open_link("site", "/nonexistent/opener");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kLinkOpenFailed);
}

TEST(ShellCommandsOpenLink, TargetsAreAWebPageAndAMail) {
  EXPECT_TRUE(kMakerSiteUrl.starts_with("https://"));
  EXPECT_TRUE(kMakerMailUrl.starts_with("mailto:"));
}

// Records the two callbacks in steps_, so a test can check their order and that neither ran after
// a refusal.
class ShellCommandsRestartAsAdmin : public ::testing::Test {
 protected:
  // A ProgramPath holds either a path or an error, so a test can also pass a program that could
  // not be found.
  RestartAsAdmin deps(ProgramPath program = std::filesystem::path("/opt/v/velmarot")) {
    return {elevation_, std::move(program), [this] { steps_.push_back("notify"); },
            [this] { steps_.push_back("exit"); }};
  }
  platform::FakeElevation elevation_;
  std::vector<std::string> steps_;
};

TEST_F(ShellCommandsRestartAsAdmin, StartsElevatedWithRelaunchThenEnds) {
  ASSERT_TRUE(restart_as_admin(core::AppKind::Velmarot, deps()).has_value());
  ASSERT_EQ(elevation_.starts.size(), 1u);
  EXPECT_EQ(elevation_.starts[0].program, "/opt/v/velmarot");
  // The new process is told by this argument that it is a relaunch.
  EXPECT_EQ(elevation_.starts[0].args, std::vector<std::string>{"--relaunch"});
  // The notice has to come before the exit, as nothing can follow it in a program that has ended.
  EXPECT_EQ(steps_, (std::vector<std::string>{"notify", "exit"}));
}

TEST_F(ShellCommandsRestartAsAdmin, RefusalsAndNoOps) {
  struct Case {
    const char* name;
    core::AppKind kind;
    bool elevated;
    bool program_known;
    std::optional<platform::ElevationError::Kind> start_error;
    std::optional<std::string_view> error;
  };
  using K = platform::ElevationError::Kind;
  const Case cases[] = {
      {"operator-only program", core::AppKind::Viewer, false, true, std::nullopt,
       kNotAllowedInSession},
      {"already elevated", core::AppKind::Velmarot, true, true, std::nullopt, std::nullopt},
      {"program unknown", core::AppKind::Client, false, false, std::nullopt, kElevationFailed},
      {"consent refused", core::AppKind::Velmarot, false, true, K::Denied, kElevationDenied},
      {"launcher failed", core::AppKind::Velmarot, false, true, K::Failed, kElevationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so starts, errors and steps of the row before are cleared first.
    elevation_ = {};
    steps_.clear();
    elevation_.elevated = c.elevated;
    // The detail "x" must not reach the caller, who gets one of the fixed texts chosen by the
    // error's kind.
    if (c.start_error) elevation_.start_error = platform::ElevationError{*c.start_error, "x"};
    auto r = restart_as_admin(c.kind,
                              c.program_known ? deps() : deps(std::unexpected(std::string("?"))));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      // Reached by the "already elevated" row alone: it succeeds without starting a second
      // process.
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(elevation_.starts.empty()) << "nothing to do";
    }
    // Holds for the successful row too: without a new process, ending this one would leave the
    // user with none.
    EXPECT_TRUE(steps_.empty()) << "the program goes on";
  }
}

TEST(ShellCommandsSetAutostart, OnlyTheUnifiedProgramAndAnswersTheNewState) {
  platform::FakeAutostartStore store;
  const ProgramPath program = std::filesystem::path("/opt/v/velmarot");
  for (auto kind : {core::AppKind::Client, core::AppKind::Viewer}) {
    // The store must stay empty, so the kind is checked before anything is written.
    auto r = set_autostart(kind, store, program, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNotAllowedInSession);
    EXPECT_TRUE(store.entries.empty());
  }
  const auto unified = core::AppKind::Velmarot;

  EXPECT_EQ(set_autostart(unified, store, program, true), true);
  // The value is the new state, not a sign of success: false here means autostart is now off,
  // while a failure comes back as an error.
  EXPECT_EQ(set_autostart(unified, store, program, false), false);
  EXPECT_EQ(set_autostart(unified, store, program, false), false) << "disabling twice";
  // The store's own wording, "read-only", is replaced by the fixed text.
  store.write_error = "read-only";
  auto r = set_autostart(unified, store, program, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kAutostartWriteFailed);
}

TEST(ShellCommandsAppInfo, ReportsThePackageVersion) {
  // The version is passed on whole, with its "-rc.1" ending.
  auto info = get_app_info(core::AppKind::Velmarot, "Velmarot", 36, "2.4.1-rc.1");
  EXPECT_EQ(info.version, "2.4.1-rc.1");
  EXPECT_EQ(info.app_name, "Velmarot");
  EXPECT_EQ(info.phase, 36);
  EXPECT_EQ(info.app_kind, core::AppKind::Velmarot);
}

TEST(ShellCommandsPing, ElapsedIsTheCallsOwnTime) {
  // The fake clock stands still during the call, so the elapsed time is exactly 0 and unix_ms can
  // be compared for equality.
  core::FakeClock clock;
  auto ping = ping_backend(clock);
  EXPECT_TRUE(ping.ok);
  EXPECT_EQ(ping.message, "pong");
  EXPECT_EQ(ping.elapsed_ms, 0u);
  EXPECT_EQ(ping.unix_ms, clock.unix_ms());
  EXPECT_EQ(ping.phase, 36);
}

}  // namespace
}  // namespace hv::desktop
