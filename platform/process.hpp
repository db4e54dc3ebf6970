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

// Starts `program` (looked up on PATH) with `args` and does not wait for it; the
// system error text when it cannot be started.
std::expected<void, std::string> spawn_detached_process(const std::string& program,
                                                        const std::vector<std::string>& args);

}  // namespace hv::platform
