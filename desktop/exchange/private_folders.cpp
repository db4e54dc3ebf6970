#include "desktop/exchange/private_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/file_io.hpp"

namespace hv::desktop {

namespace {

// A path holds at most PATH_MAX / 2 components; a longer way up is refused.
constexpr int kMaxDepth = 4096;

}  // namespace

PrivateFolders::PrivateFolders(std::span<const std::filesystem::path> paths) {
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) ids_.emplace_back(st.st_dev, st.st_ino);
  }
}

bool PrivateFolders::hold(int folder) const {
  if (ids_.empty()) return false;
  core::UniqueFd up;
  int at = folder;
  struct stat st {};
  if (::fstat(at, &st) != 0) return true;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (std::find(ids_.begin(), ids_.end(), std::pair{st.st_dev, st.st_ino}) != ids_.end()) {
      return true;
    }
    core::UniqueFd parent(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parent_st {};
    if (!parent || ::fstat(parent.get(), &parent_st) != 0) return true;
    // The root is its own parent.
    if (parent_st.st_dev == st.st_dev && parent_st.st_ino == st.st_ino) return false;
    up = std::move(parent);
    at = up.get();
    st = parent_st;
  }
  return true;
}

}  // namespace hv::desktop
