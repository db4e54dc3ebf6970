#pragma once
// Starting a program when the user logs in: named entries, each one command line.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::platform {

class AutostartStore {
 public:
  virtual ~AutostartStore() = default;
  // The command line of the entry `name`, program first; none when there is no
  // such entry or it cannot be read as one.
  virtual std::optional<std::vector<std::string>> read(std::string_view name) = 0;
  // Creates or replaces the entry; the system error text on failure.
  virtual std::expected<void, std::string> write(std::string_view name,
                                                 const std::vector<std::string>& command) = 0;
  // Removes the entry; an error also when there was none.
  virtual std::expected<void, std::string> remove(std::string_view name) = 0;
};

// XDG autostart: `<dir>/<name>.desktop`, where `dir` is normally
// `$XDG_CONFIG_HOME/autostart` (see `default_autostart_dir`).
std::unique_ptr<AutostartStore> make_xdg_autostart_store(std::filesystem::path dir);

// `autostart` in the user's configuration base folder (`$XDG_CONFIG_HOME` or
// `$HOME/.config`); none when that is unknown.
std::optional<std::filesystem::path> default_autostart_dir();

// The Exec value of a desktop entry for `command` (each argument quoted where needed)
// and its reading back; exposed for tests.
std::string desktop_exec_line(const std::vector<std::string>& command);
std::optional<std::vector<std::string>> parse_desktop_exec(std::string_view exec);

}  // namespace hv::platform
