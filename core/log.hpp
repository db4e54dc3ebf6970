#pragma once
// Structured logging: JSON lines routed by target into the app, network and security
// files of the logs folder, with a human-readable copy on standard error.
// Before `init_logging` succeeds every event is discarded.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "core/startup_error.hpp"

namespace hv::core {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };
enum class LogCategory : std::uint8_t { App = 0, Network = 1, Security = 2 };

// One field value: text, integer, float or boolean.
class LogValue {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(const std::string& s) : v_(s) {}
  LogValue(std::string&& s) : v_(std::move(s)) {}
  LogValue(const char* s) : v_(std::string(s)) {}
  LogValue(const std::filesystem::path& p) : v_(p.string()) {}
  LogValue(bool b) : v_(b) {}
  LogValue(double d) : v_(d) {}
  LogValue(float d) : v_(static_cast<double>(d)) {}
  template <class T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)LogValue(T n) {
    if constexpr (std::is_signed_v<T>)
      v_ = static_cast<std::int64_t>(n);
    else
      v_ = static_cast<std::uint64_t>(n);
  }
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct LogField {
  std::string_view name;
  LogValue value;
};

using LogFields = std::initializer_list<LogField>;

LogCategory classify_log_target(std::string_view target);

// When a log file is moved aside: a line that would take it past `max_bytes` first renames
// `name.log` to `name.log.1` (and `.1` to `.2`, ... up to `.keep`, the oldest dropping out)
// and starts a new `name.log`, so that a long-running program cannot fill the disk.
struct LogRotation {
  std::uint64_t max_bytes = 10 * 1024 * 1024;
  int keep = 3;  // at least 1
};

// Creates the logs folder, opens `<app_name>.log`, `network.log` and `security.log`
// for appending (created with mode 0600, never through a symbolic link), installs the
// process-wide logger and logs the first event.
std::expected<void, StartupError> init_logging(const std::filesystem::path& logs_dir,
                                               std::string_view app_name,
                                               std::string_view level_setting,
                                               LogRotation rotation = {});

bool log_enabled(LogLevel level, std::string_view target);
void log_event(LogLevel level, std::string_view target, std::string_view message,
               LogFields fields = {});

inline void log_debug(std::string_view target, std::string_view message, LogFields f = {}) {
  log_event(LogLevel::Debug, target, message, f);
}
inline void log_info(std::string_view target, std::string_view message, LogFields f = {}) {
  log_event(LogLevel::Info, target, message, f);
}
inline void log_warn(std::string_view target, std::string_view message, LogFields f = {}) {
  log_event(LogLevel::Warn, target, message, f);
}
inline void log_error(std::string_view target, std::string_view message, LogFields f = {}) {
  log_event(LogLevel::Error, target, message, f);
}

// Whether the console copy carries colour codes: only on a terminal, and not when
// `NO_COLOR` (its value, or null when unset) is set to a non-empty text.
bool console_colours(const char* no_color, bool terminal);

// Test support: removes the installed logger so that a test can install another.
void reset_logging_for_tests();

}  // namespace hv::core
