#pragma once
// Files of another account, for the tests that need one: given away directly as root, and
// through sudo (without a password) by a user who is not root, who cannot do it alone.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace hv::testing {

// Makes `path` itself (not what a link leads to) owned by uid:gid; answers whether it did.
inline bool change_owner(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  if (::geteuid() == 0) return ::lchown(path.c_str(), uid, gid) == 0;
  const std::string owner = std::to_string(uid) + ":" + std::to_string(gid);
  std::vector<std::string> args = {"sudo", "--non-interactive", "chown", "-h", owner,
                                   "--",   path.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sudo", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives the paths it holds back to this user when it goes, in the order given (a folder
// before what it holds, which another account's folder hides), so that the test's
// temporary folder can be removed.
class GivenAway {
 public:
  explicit GivenAway(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}
  GivenAway(const GivenAway&) = delete;
  GivenAway& operator=(const GivenAway&) = delete;
  ~GivenAway() {
    for (const auto& path : paths_) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        change_owner(path, ::geteuid(), ::getegid());
      }
    }
  }

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace hv::testing
