#pragma once
// The program's command line: the switches it knows, and the answers to --help and
// --version, which are given before anything else happens (no file is touched).
#include <span>
#include <string>
#include <string_view>

namespace hv::desktop {

inline constexpr std::string_view kHeadlessSwitch = "--headless";

struct CommandLine {
  enum class Action { Run, Help, Version, Refuse };
  Action action = Action::Run;
  std::string refused;  // the argument that was not understood, for Refuse
};

// Reads `args` (the program first). --help (or -h) and --version win over every other
// argument; any argument that is not a known switch refuses the command line.
CommandLine read_command_line(std::span<const std::string> args);

// The usage text, ending with a line feed.
std::string usage_text();

// "velmarot <version>" and a line feed.
std::string version_text(std::string_view version);

}  // namespace hv::desktop
