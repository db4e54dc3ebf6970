/*
 * Turns start-up failures and system errors into text for three readers: the user, the log and the
 * developer. A StartupError becomes one prefixed line through display, which fatal_startup_text
 * puts after its fixed Turkish opening. A std::error_code takes another path: logged_error splits
 * it into a short and a detailed form, and map_user_error logs both but hands back just the
 * caller's neutral text.
 */
#include "core/startup_error.hpp"

#include <system_error>
#include <utility>

#include "core/log.hpp"

namespace hv::core {

// The path is used for LogDirectory alone; path "/x/logs" with text "denied" gives "log directory
// /x/logs: denied". A new Kind needs its own case here, or its text appears without a prefix.
std::string StartupError::display() const {
  switch (kind_) {
    case Kind::Config:
      return "config: " + text_;
    case Kind::Branding:
      return "branding: " + text_;
    case Kind::LogDirectory:
      return "log directory " + path_.string() + ": " + text_;
    case Kind::Logging:
      return "logging: " + text_;
    case Kind::Identity:
      return "identity: " + text_;
    case Kind::Viewer:
      return "viewer: " + text_;
  }
  return text_;
}

std::string fatal_startup_text(const StartupError& e) {
  return "uygulama başlatılamadı: " + e.display();
}

namespace {

// The kind of a system error: a stable name for the class of failure, so that log readers
// can group errors whatever the message's wording.
std::string_view error_kind(const std::error_code& ec) {
  // Searched from the top, and the first match wins. Two different codes share the name
  // PermissionDenied on purpose, so the names are not unique keys.
  static constexpr std::pair<std::errc, std::string_view> kKinds[] = {
      {std::errc::no_such_file_or_directory, "NotFound"},
      {std::errc::permission_denied, "PermissionDenied"},
      {std::errc::operation_not_permitted, "PermissionDenied"},
      {std::errc::connection_refused, "ConnectionRefused"},
      {std::errc::connection_reset, "ConnectionReset"},
      {std::errc::connection_aborted, "ConnectionAborted"},
      {std::errc::not_connected, "NotConnected"},
      {std::errc::address_in_use, "AddrInUse"},
      {std::errc::address_not_available, "AddrNotAvailable"},
      {std::errc::host_unreachable, "HostUnreachable"},
      {std::errc::network_unreachable, "NetworkUnreachable"},
      {std::errc::network_down, "NetworkDown"},
      {std::errc::broken_pipe, "BrokenPipe"},
      {std::errc::file_exists, "AlreadyExists"},
      {std::errc::operation_would_block, "WouldBlock"},
      {std::errc::not_a_directory, "NotADirectory"},
      {std::errc::is_a_directory, "IsADirectory"},
      {std::errc::directory_not_empty, "DirectoryNotEmpty"},
      {std::errc::read_only_file_system, "ReadOnlyFilesystem"},
      {std::errc::too_many_symbolic_link_levels, "FilesystemLoop"},
      {std::errc::invalid_argument, "InvalidInput"},
      {std::errc::timed_out, "TimedOut"},
      {std::errc::no_space_on_device, "StorageFull"},
      {std::errc::file_too_large, "FileTooLarge"},
      {std::errc::filename_too_long, "InvalidFilename"},
      {std::errc::device_or_resource_busy, "ResourceBusy"},
      {std::errc::text_file_busy, "ExecutableFileBusy"},
      {std::errc::cross_device_link, "CrossesDevices"},
      {std::errc::too_many_links, "TooManyLinks"},
      {std::errc::invalid_seek, "NotSeekable"},
      {std::errc::resource_deadlock_would_occur, "Deadlock"},
      {std::errc::function_not_supported, "Unsupported"},
      {std::errc::not_enough_memory, "OutOfMemory"},
      {std::errc::interrupted, "Interrupted"},
  };
  for (const auto& [code, name] : kKinds) {
    // Compares a code with a portable condition, so a system-category code matches through its
    // category's mapping and not by raw number alone.
    if (ec == code) return name;
  }
  return "Uncategorized";
}

}  // namespace

// On Linux, ENOENT in the system category gives the detail "system error system:2, kind NotFound
// (No such file or directory)". The display part is the bare message.
LoggedError logged_error(const std::error_code& ec) {
  return {ec.message(), std::string("system error ") + ec.category().name() + ":" +
                            std::to_string(ec.value()) + ", kind " + std::string(error_kind(ec)) +
                            " (" + ec.message() + ")"};
}

// The returned text comes from user_text alone, so no technical wording reaches the front end
// through it.
UserError map_user_error(const LoggedError& error, std::string_view user_text) {
  log_error("security", "user-facing error mapped",
            {{"error", error.display}, {"detail", error.detail}});
  return UserError{std::string(user_text)};
}

}  // namespace hv::core
