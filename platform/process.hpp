#pragma once
// Facts about the running process.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace hv::platform {

// Full path of the running program's file; the system error text on failure.
std::expected<std::filesystem::path, std::string> current_executable();

// The command line of this process, the program itself first.
std::vector<std::string> process_arguments();

}  // namespace hv::platform
