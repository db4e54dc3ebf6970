/*
 * Exercises the Linux host, process-usage and elevation code on the machine that runs the tests.
 * The os-release parser gets fixed text, while the counter test asserts relations, such as totals
 * that do not fall, instead of exact values. The elevation tests put small shell scripts from a
 * temporary folder in place of the consent tool, so that each exit code can be forced without a
 * prompt.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/elevation.hpp"
#include "platform/process.hpp"
#include "platform/process_usage.hpp"
#include "platform/system_info.hpp"
#include "testing/temp_dir.hpp"

namespace hv::platform {
namespace {

TEST(SystemInfoOsRelease, ParsesQuotedAndPlainValues) {
  auto values = parse_os_release(
      "# comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME='Debian GNU/Linux'\n"
      "VERSION_ID=12\r\n"
      "VERSION=\"12 (\\\"bookworm\\\")\"\n"
      "  ID=debian  \n"
      "broken line\n"
      "=novalue\n");
  EXPECT_EQ(values["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(values["NAME"], "Debian GNU/Linux");
  EXPECT_EQ(values["VERSION_ID"], "12");
  EXPECT_EQ(values["VERSION"], "12 (\"bookworm\")");
  EXPECT_EQ(values["ID"], "debian");
  // Eight lines go in and five entries come out: the comment, the line without '=' and the one
  // with an empty key are dropped.
  EXPECT_EQ(values.size(), 5u);
}

TEST(SystemInfoHost, ThisMachineAnswers) {
  EXPECT_FALSE(machine_architecture().empty());
  EXPECT_TRUE(host_name().has_value());
  auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  // Holds only while the test binary is built under this name.
  EXPECT_EQ(exe->filename(), "platform_test");
  auto args = process_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args.front().find("platform_test"), std::string::npos);
}

TEST(PerfProcessUsageLinux, CountersAreReadAndTimesGrow) {
  auto usage = make_linux_process_usage();
  auto mem = usage->memory();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(mem->working_set_bytes, 0u);
  EXPECT_GT(mem->private_bytes, 0u);

  auto p0 = usage->process_times();
  auto s0 = usage->system_times();
  ASSERT_TRUE(p0 && s0);
  EXPECT_GE(s0->kernel, s0->idle) << "kernel time includes idle time";
  // Burn processor time until the process's own count moves.
  volatile std::uint64_t sink = 0;
  // A fixed amount of work could finish before the counters move, so batches of a million
  // additions repeat until the kernel plus user sum exceeds that of p0.
  for (;;) {
    for (int i = 0; i < 1'000'000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    auto p1 = usage->process_times();
    ASSERT_TRUE(p1.has_value());
    if (p1->kernel + p1->user > p0->kernel + p0->user) break;
  }
  auto s1 = usage->system_times();
  ASSERT_TRUE(s1.has_value());
  EXPECT_GE(s1->kernel + s1->user, s0->kernel + s0->user);
}

class ShellCommandsElevationLinux : public ::testing::Test {
 protected:
  // A stand-in for the consent tool: a script with the given body.
  std::string launcher(const std::string& body) {
    auto path = dir_.path() / "consent";
    // The unnamed stream closes at the end of this statement; a script still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  core::test_support::TempDir dir_;
};

TEST_F(ShellCommandsElevationLinux, LauncherOutcomeIsMapped) {
  struct Case {
    const char* body;
    std::optional<ElevationError::Kind> error;
  };
  // Exit codes 126 and 127 count as a refusal and 1 as a failure; the last script replaces itself
  // with the command it is handed, so the launch succeeds.
  const Case cases[] = {
      {"exit 126", ElevationError::Kind::Denied},
      {"exit 127", ElevationError::Kind::Denied},
      {"exit 1", ElevationError::Kind::Failed},
      {"exec \"$@\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = make_linux_elevation(launcher(c.body))->start_elevated("/bin/sleep", {"0.2"});
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().detail;
    }
  }
}

TEST_F(ShellCommandsElevationLinux, MissingLauncherFailsAndElevationIsTheEffectiveUser) {
  auto e = make_linux_elevation((dir_.path() / "absent").string());
  auto r = e->start_elevated("/bin/true", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ElevationError::Kind::Failed);
  // Effective user 0 is root, so the comparison holds whether or not the tests run as root.
  EXPECT_EQ(e->is_elevated(), ::geteuid() == 0);
}

}  // namespace
}  // namespace hv::platform
