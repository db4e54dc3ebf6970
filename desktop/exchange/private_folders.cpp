#include "desktop/exchange/private_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/file_io.hpp"

namespace hv::desktop {

namespace {

// A path holds at most PATH_MAX / 2 components; a longer way up is refused.
constexpr int kMaxDepth = 4096;

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string without_trailing_slash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

PrivateFolders::PrivateFolders(std::span<const std::filesystem::path> paths) {
  const auto add = [this](const struct stat& st) { ids_.emplace_back(st.st_dev, st.st_ino); };
  for (const auto& path : paths) {
    if (!path.is_absolute()) continue;
    spellings_.push_back(without_trailing_slash(path.lexically_normal().string()));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    add(st);
    if (!S_ISDIR(st.st_mode)) continue;
    // What stands at each folder or link inside: a mount or a link's target elsewhere is
    // the program's all the same.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
      struct stat inside {};
      if (::fstatat(::dirfd(dir.get()), e->d_name, &inside, 0) == 0) add(inside);
    }
  }
  std::sort(spellings_.begin(), spellings_.end());
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

ProgramFolderSource private_folders_from(FolderListSource paths) {
  struct Made {
    std::mutex mutex;
    std::shared_ptr<const std::vector<std::filesystem::path>> list;
    std::shared_ptr<const PrivateFolders> folders;
  };
  return [paths = std::move(paths), made = std::make_shared<Made>()] {
    const std::scoped_lock lock(made->mutex);
    auto list = paths();
    if (!made->folders || list != made->list) {
      made->folders = std::make_shared<const PrivateFolders>(
          list ? std::span<const std::filesystem::path>(*list)
               : std::span<const std::filesystem::path>{});
      made->list = std::move(list);
    }
    return made->folders;
  };
}

bool PrivateFolders::hold_spelling(std::string_view path) const {
  // The path itself, then each folder above it up to the root.
  while (true) {
    if (std::binary_search(spellings_.begin(), spellings_.end(), path, std::less<>{})) return true;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path == "/") return false;
    path = path.substr(0, slash == 0 ? 1 : slash);
  }
}

bool PrivateFolders::hold(int folder) const {
  if (ids_.empty()) return false;
  core::UniqueFd up;
  int at = folder;
  struct stat st {};
  if (::fstat(at, &st) != 0) return true;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (std::binary_search(ids_.begin(), ids_.end(), std::pair{st.st_dev, st.st_ino})) return true;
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

bool PrivateFolders::hold_file(int file) const {
  struct stat st {};
  if (::fstat(file, &st) != 0) return true;
  return std::binary_search(ids_.begin(), ids_.end(), std::pair{st.st_dev, st.st_ino});
}

}  // namespace hv::desktop
