/*
 * Turns the argument list into a single action and supplies the fixed help and version texts. The
 * reader makes two passes, first for a request that ends the program, then for an argument it does
 * not know. Nothing is printed here, and a Run result does not say which switches were given, so
 * code that needs them searches the arguments again.
 */
#include "desktop/program/command_line.hpp"

#include <algorithm>

#include "desktop/program/single_instance.hpp"

namespace hv::desktop {

CommandLine read_command_line(std::span<const std::string> args) {
  // An empty list has no program name to skip, and subspan(1) on it would be undefined.
  const auto rest = args.empty() ? args : args.subspan(1);
  const auto given = [&](std::string_view name) {
    return std::ranges::find(rest, name) != rest.end();
  };
  // Help is tested first, so "--version -h" gives Help.
  if (given("--help") || given("-h")) return {.action = CommandLine::Action::Help, .refused = {}};
  if (given("--version")) return {.action = CommandLine::Action::Version, .refused = {}};
  // Whole arguments are compared, so "--headless=1" is refused, and so is an empty one. The first
  // unknown argument is the one reported.
  for (const auto& arg : rest) {
    if (arg != kHeadlessSwitch && arg != kBackgroundSwitch && arg != kRelaunchSwitch) {
      return {.action = CommandLine::Action::Refuse, .refused = arg};
    }
  }
  return {};
}

std::string usage_text() {
  return "Usage: velmarot [--headless] [--background] [--relaunch]\n"
         "       velmarot --help | --version\n"
         "\n"
         "Velmarot is a remote-desktop program: it keeps this computer reachable under its\n"
         "nine-digit code and connects to other computers by theirs.\n"
         "\n"
         "  --headless    serve the windows to a browser instead of opening them; the\n"
         "                main window's address is printed (also without a display)\n"
         "  --background  start hidden in the tray; a second start with it ends quietly\n"
         "  --relaunch    wait up to 15 s for a previous instance to end\n"
         "  -h, --help    show this text and end\n"
         "  --version     show the version and end\n"
         "\n"
         "Data and logs: $XDG_DATA_HOME/halvernis/Velmarot/data\n"
         "Configuration: $XDG_CONFIG_HOME/halvernis/Velmarot/config (app.toml, branding.json)\n"
         "HV_TLS_CERT=FILE trusts the CA certificate in FILE; NO_COLOR=1 turns off colours.\n";
}

std::string version_text(std::string_view version) {
  return "velmarot " + std::string(version) + "\n";
}

}  // namespace hv::desktop
