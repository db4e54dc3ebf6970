/*
 * Finds the user's data, configuration and state folders through an environment lookup: the XDG
 * variable wins, then a fixed folder under HOME, else none.
 */
#include <cstdlib>

#include "platform/known_folders.hpp"

namespace hv::platform {

namespace fs = std::filesystem;

namespace {

// The XDG rules ignore unset, empty and relative values.
std::optional<fs::path> absolute_value(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  fs::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // A string_view may lack the terminating null that getenv needs, hence the temporary string.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::optional<fs::path> XdgKnownFolders::base(std::string_view variable,
                                              std::string_view home_relative) const {
  if (auto set = absolute_value(env_(variable))) return set;
  // With XDG_DATA_HOME=data (relative) and HOME=/home/u this gives /home/u/.local/share.
  // `home_relative` must stay relative, since joining an absolute path would discard the home.
  if (auto home = absolute_value(env_("HOME"))) return *home / home_relative;
  return std::nullopt;
}

std::optional<fs::path> XdgKnownFolders::user_data_home() const {
  return base("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> XdgKnownFolders::user_config_home() const {
  return base("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> XdgKnownFolders::user_state_home() const {
  return base("XDG_STATE_HOME", ".local/state");
}

}  // namespace hv::platform
