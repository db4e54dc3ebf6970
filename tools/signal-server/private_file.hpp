#pragma once
// Files of secrets (operators' passwords, a kept CA's key): read only when no one but
// their owner may read them.
#include <expected>
#include <filesystem>
#include <string>

namespace hv::signal_server {

// The content (up to 1 MiB) of the regular file at `path`, not through a symbolic link;
// refused when its group or others have any access.
std::expected<std::string, std::string> read_private_file(const std::filesystem::path& path);

}  // namespace hv::signal_server
