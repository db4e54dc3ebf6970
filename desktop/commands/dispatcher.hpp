#pragma once
// The front end's commands: the table of all of them with the way each is carried out,
// and their registration on the window shell's bridge. Only commands whose body is
// built are registered; the bridge answers any other name as an unknown command.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "desktop/state/app_handle.hpp"

namespace hv::shell {
class CommandRegistry;
}

namespace hv::desktop {

// Wrapper and Dispatcher run in call order on the bridge's serial executor;
// Async runs on its pool.
enum class Execution : std::uint8_t { Wrapper, Dispatcher, Async };

struct CommandInfo {
  std::string_view name;
  Execution execution;
  bool wired;  // its body is built and it is registered
};

// Every command of the front end, in the front end's order.
std::span<const CommandInfo> command_table();
// The command with exactly this name (byte for byte).
std::optional<CommandInfo> find_command(std::string_view name);

// Registers every wired command, bound to `app`, and the main window's quit in place of a
// tray: the window operations "quit_offered" (true where no tray icon shows) and
// "quit_program" (the tray's "quit").
void register_commands(shell::CommandRegistry& registry, const AppHandle& app);

}  // namespace hv::desktop
