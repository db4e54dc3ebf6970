#pragma once
// A one-line description of the operating system and the computer's name, computed
// once per process; sent with the requests to the account server.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hv::desktop {

struct SystemInfo {
  std::string os_text;        // at most 80 characters
  std::string computer_name;  // at most 80 characters; may be empty
};

// The release values the OS text is built from.
struct OsVersionValues {
  std::optional<std::string> product_name;
  std::optional<std::string> display_version;
  std::optional<std::string> build_number;
};

inline constexpr std::string_view kDefaultProductName = "Linux";

// Product name (default `kDefaultProductName`), display version, " (build N)" for a
// build number that parses and is not 0, then the architecture; Windows 10 becomes
// Windows 11 from build 22000 on. Cut to 80 characters.
std::string build_os_text(const OsVersionValues& values, std::string_view arch);

// One release value: trimmed; none when absent or longer than 127 UTF-16 units.
std::optional<std::string> current_version_value(const std::map<std::string, std::string>& release,
                                                 std::string_view key);

// The first of these that is set and valid UTF-8, cut to 80 characters; else empty.
std::string choose_computer_name(const std::optional<std::string>& computername_env,
                                 const std::optional<std::string>& hostname_env,
                                 const std::optional<std::string>& system_host_name);

const SystemInfo& system_info();

}  // namespace hv::desktop
