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

// Starts the file open at `program_fd` (not a path, which could name another file by
// then) with `args`, named `name` (its argv[0]), in `working_dir`, as the leader of a
// new session with no signal blocked, and does not wait for it; it is collected when
// it ends. The system error text when it cannot be started.
struct DetachedFileStart {
  int program_fd = -1;
  std::string name;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
};
std::expected<void, std::string> start_detached_file(const DetachedFileStart& start);

}  // namespace hv::platform
