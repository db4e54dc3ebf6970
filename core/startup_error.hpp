#pragma once
// The one error type of the start-up sequence, and the mapping of technical errors
// to the Turkish text a command returns to the front end.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace hv::core {

class StartupError {
 public:
  enum class Kind { Config, Branding, LogDirectory, Logging, Identity, Viewer };

  static StartupError config(std::string text) { return {Kind::Config, std::move(text), {}}; }
  static StartupError branding(std::string text) { return {Kind::Branding, std::move(text), {}}; }
  // A folder or log file that could not be made or opened, with the system's error text.
  static StartupError log_directory(std::filesystem::path path, std::string system_error) {
    return {Kind::LogDirectory, std::move(system_error), std::move(path)};
  }
  static StartupError logging(std::string text) { return {Kind::Logging, std::move(text), {}}; }
  static StartupError identity(std::string text) { return {Kind::Identity, std::move(text), {}}; }
  static StartupError viewer(std::string text) { return {Kind::Viewer, std::move(text), {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::filesystem::path& path() const { return path_; }

  // "config: {}", "branding: {}", "log directory {}: {}", "logging: {}", "identity: {}",
  // "viewer: {}".
  std::string display() const;

 private:
  StartupError(Kind k, std::string text, std::filesystem::path path)
      : kind_(k), text_(std::move(text)), path_(std::move(path)) {}
  Kind kind_;
  std::string text_;
  std::filesystem::path path_;
};

// The text of a fatal start-up error: "uygulama başlatılamadı: {}".
std::string fatal_startup_text(const StartupError& e);

inline constexpr std::string_view kGenericUserText = "İşlem şu an tamamlanamadı.";

// The user text a failed command returns; its technical cause went to security.log.
struct UserError {
  std::string text;
};

// An error as the log sees it: its display text and a developer-oriented form
// (variant name with contents; for system errors code, kind and message).
struct LoggedError {
  std::string display;
  std::string detail;
};
LoggedError logged_error(const std::error_code& ec);

// Logs `error` at ERROR on target `security` as "user-facing error mapped" and returns
// `user_text` unchanged. Never fails.
UserError map_user_error(const LoggedError& error, std::string_view user_text);

}  // namespace hv::core
