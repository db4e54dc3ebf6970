#pragma once
// The user's known folders: where per-user application data and settings live.
// Linux back end: the XDG base directories.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.hpp"

namespace hv::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // Base folder of the user's application data; nullopt when it cannot be determined.
  virtual std::optional<std::filesystem::path> user_data_home() const = 0;
  // Base folder of the user's application settings; nullopt when it cannot be determined.
  virtual std::optional<std::filesystem::path> user_config_home() const = 0;
};

// Both base folders, or nothing when either is unknown: what `resolve_app_paths` and
// `migrate_legacy_data` take.
std::optional<core::UserBaseFolders> user_base_folders(const KnownFolders& folders);

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_environment();

// $XDG_DATA_HOME and $XDG_CONFIG_HOME when set to an absolute path, otherwise
// $HOME/.local/share and $HOME/.config; nothing without an absolute $HOME.
class XdgKnownFolders final : public KnownFolders {
 public:
  explicit XdgKnownFolders(EnvLookup env = process_environment()) : env_(std::move(env)) {}
  std::optional<std::filesystem::path> user_data_home() const override;
  std::optional<std::filesystem::path> user_config_home() const override;
  // $XDG_STATE_HOME, otherwise $HOME/.local/state (scripts keep their state there).
  std::optional<std::filesystem::path> user_state_home() const;

 private:
  std::optional<std::filesystem::path> base(std::string_view variable,
                                            std::string_view home_relative) const;
  EnvLookup env_;
};

}  // namespace hv::platform
