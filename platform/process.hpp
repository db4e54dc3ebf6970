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

// Starts `program` (looked up on PATH) with `args`; its process ID, or the system
// error text when it cannot be started.
std::expected<int, std::string> start_process(const std::string& program,
                                              const std::vector<std::string>& args);
// Collects the child `pid` on a detached thread when it ends.
void reap_in_background(int pid);

// `start_process` without waiting for the program.
std::expected<void, std::string> spawn_detached_process(const std::string& program,
                                                        const std::vector<std::string>& args);

}  // namespace hv::platform
