#pragma once
// The program's settings from app.toml in the configuration folder, or from the
// built-in config/app.toml when that file is absent. Read once at start-up, never
// written, never merged: a key the file leaves out takes its empty default.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/startup_error.hpp"

namespace hv::core {

struct AppSection {
  std::uint8_t phase = 0;
  std::string default_locale;
  std::string default_theme;
  std::string log_level;
  bool operator==(const AppSection&) const = default;
};

struct NetworkSection {
  std::string signaling_url;
  std::string api_url;
  std::string relay_url;  // "tcp://host:port", or empty for the server's WebSocket relay
  bool operator==(const NetworkSection&) const = default;
};

struct UpdateSection {
  std::string manifest_url;
  std::string channel;  // "stable" when the table is present without it
  std::string public_key_hex;
  bool operator==(const UpdateSection&) const = default;
};

struct AppConfig {
  AppSection app;
  NetworkSection network;
  UpdateSection update;
  // Top-level `account_url`: base address of the account server (scheme and host);
  // empty when the file has none.
  std::string account_url;
  bool operator==(const AppConfig&) const = default;
};

struct LoadedAppConfig {
  AppConfig config;
  std::string source;  // the file's path, or kBuiltinAppConfigSource
};

inline constexpr std::string_view kBuiltinAppConfigSource = "embedded:config/app.toml";

// The value of a present [update] table's absent `channel`.
std::string_view default_update_channel();
// "beta" in any letter case; every other text, the empty one included, is stable.
bool is_beta_channel(std::string_view channel);

// Reads `path` when it names a regular file (links followed), else the built-in text.
// Errors are config-kind: "{path} ({system error})" for an unreadable or non-UTF-8
// file, or the TOML reader's message.
std::expected<LoadedAppConfig, StartupError> load_app_config(
    const std::optional<std::filesystem::path>& path);

// Syntax, type, range and missing-key faults give a config-kind error whose text names
// the fault, with "TOML parse error at line L, column C" and the quoted line when the
// fault has a place in the text.
std::expected<AppConfig, StartupError> parse_app_config(std::string_view text);

}  // namespace hv::core
