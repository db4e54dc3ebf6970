#pragma once
// This process's file descriptors: how many are open, and a lowered limit on them for the
// life of a scope.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>

namespace hv::core::test_support {

// Descriptors open in this process now (the one that lists them not counted).
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;
}

// Lowers the soft limit on descriptors so that `headroom` more (and whatever gaps lie
// below the highest one open) can be opened; the earlier limit comes back at the end.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(std::size_t headroom) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = highest_open() + 1 + headroom;
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool set() const { return set_; }

 private:
  static rlim_t highest_open() {
    rlim_t highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
    }
    return highest;
  }

  rlimit saved_{};
  bool set_ = false;
};

}  // namespace hv::core::test_support
