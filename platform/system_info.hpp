#pragma once
// Operating-system release data and the computer's name.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hv::platform {

// KEY=value lines of an os-release file, with shell-style quoting removed.
std::map<std::string, std::string> parse_os_release(std::string_view text);

// `/etc/os-release`, else `/usr/lib/os-release`; empty when neither can be read.
std::map<std::string, std::string> read_os_release();

// The machine's host name; none when the system does not give one.
std::optional<std::string> host_name();

// The processor architecture the system reports ("x86_64", "aarch64", ...).
std::string machine_architecture();

}  // namespace hv::platform
