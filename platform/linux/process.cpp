#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

extern char** environ;

namespace hv::platform {

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) args.push_back(std::move(cur));
  return args;
}

namespace {

// Starts `path` (looked up on PATH with `search`) with the argument vector `text` (its
// own name first), no signal blocked, `flags` added; its process ID or the error.
std::expected<pid_t, int> spawn(const std::string& path, bool search, std::vector<std::string> text,
                                const posix_spawn_file_actions_t* actions, short flags) {
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A started program begins with no signal blocked, whatever this process blocks.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | flags));
  pid_t pid = 0;
  const int rc = search ? ::posix_spawnp(&pid, path.c_str(), actions, &attr, argv.data(), environ)
                        : ::posix_spawn(&pid, path.c_str(), actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace

std::expected<int, std::string> start_process(const std::string& program,
                                              const std::vector<std::string>& args) {
  std::vector<std::string> text{program};
  text.insert(text.end(), args.begin(), args.end());
  auto pid = spawn(program, true, std::move(text), nullptr, 0);
  if (!pid) return std::unexpected(program + ": " + std::generic_category().message(pid.error()));
  return *pid;
}

void reap_in_background(int pid) {
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

std::expected<void, std::string> spawn_detached_process(const std::string& program,
                                                        const std::vector<std::string>& args) {
  auto pid = start_process(program, args);
  if (!pid) return std::unexpected(pid.error());
  reap_in_background(*pid);
  return {};
}

std::expected<void, std::string> start_detached_file(const DetachedFileStart& start) {
  // The child runs the inherited descriptor itself, so that an interpreted file's
  // interpreter opens the same file too.
  const std::string path = "/proc/self/fd/" + std::to_string(start.program_fd);
  std::vector<std::string> text{start.name};
  text.insert(text.end(), start.args.begin(), start.args.end());
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Duplicating a descriptor onto itself keeps it open across the exec.
  ::posix_spawn_file_actions_adddup2(&actions, start.program_fd, start.program_fd);
  ::posix_spawn_file_actions_addchdir_np(&actions, start.working_dir.c_str());
  auto pid = spawn(path, false, std::move(text), &actions, POSIX_SPAWN_SETSID);
  ::posix_spawn_file_actions_destroy(&actions);
  if (!pid) return std::unexpected(std::generic_category().message(pid.error()));
  reap_in_background(*pid);
  return {};
}

}  // namespace hv::platform
