/*
 * Feeds argument vectors to read_command_line and compares the action and the refused argument it
 * returns. A second test checks the usage and version texts.
 */
#include "desktop/program/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::desktop {
namespace {

TEST(DesktopCommandLine, ReadsSwitchesAndRefusesTheRest) {
  using Action = CommandLine::Action;
  struct Case {
    std::vector<std::string> args;
    Action action;
    // The argument that stopped the reading, exactly as typed. It is also empty when the refused
    // argument is itself empty, so the action has to be compared too.
    std::string refused;
  } cases[] = {
      {{"velmarot"}, Action::Run, ""},
      {{}, Action::Run, ""},
      {{"velmarot", "--headless", "--background", "--relaunch"}, Action::Run, ""},
      {{"velmarot", "--help"}, Action::Help, ""},
      {{"velmarot", "-h"}, Action::Help, ""},
      {{"velmarot", "--version"}, Action::Version, ""},
      // An answer wins over everything else, also over arguments it does not know.
      {{"velmarot", "--bogus", "--help"}, Action::Help, ""},
      {{"velmarot", "--headless", "--version"}, Action::Version, ""},
      {{"velmarot", "--bogus"}, Action::Refuse, "--bogus"},
      {{"velmarot", "--headless", "--Headless"}, Action::Refuse, "--Headless"},
      {{"velmarot", "--headless=1"}, Action::Refuse, "--headless=1"},
      {{"velmarot", "file.txt"}, Action::Refuse, "file.txt"},
      {{"velmarot", ""}, Action::Refuse, ""},
      // The program's own name is not read as an argument.
      {{"--help"}, Action::Run, ""},
  };
  // The brackets keep empty arguments visible in a failure message: {"velmarot", ""} traces as
  // "[velmarot][]", and an empty vector as nothing.
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    const auto read = read_command_line(c.args);
    EXPECT_EQ(read.action, c.action);
    EXPECT_EQ(read.refused, c.refused);
  }
}

// A switch missing from the usage text fails here by name. A switch added to the program has to be
// added to this list by hand.
TEST(DesktopCommandLine, UsageNamesEverySwitch) {
  const std::string usage = usage_text();
  for (const char* name : {"--headless", "--background", "--relaunch", "--help", "--version"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  EXPECT_TRUE(usage.ends_with("\n"));
  EXPECT_EQ(version_text("1.2.3"), "velmarot 1.2.3\n");
}

}  // namespace
}  // namespace hv::desktop
