#pragma once
// The folders no peer may reach: where the program keeps its data, configuration, keys and
// run-time state. They are known by device and inode, so that a link, a bind mount or a
// /proc path to one of them is known for what it is, and by how their paths are spelled,
// so that a path below one is refused whatever is mounted there. What a link or a mount
// directly inside one of them leads to counts as inside too (the data folder's `logs`
// kept on another disk, say).
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::desktop {

class PrivateFolders {
 public:
  // None.
  PrivateFolders() = default;
  // What stands at each of `paths` now, links followed, and at each entry directly inside
  // it that is a folder or a link; a missing one is left out.
  explicit PrivateFolders(std::span<const std::filesystem::path> paths);

  // Whether the absolute path `path` (without "." or ".." components or doubled
  // separators) is one of the folders or lies below one, by the folder's path as given.
  bool hold_spelling(std::string_view path) const;
  // Whether the open folder `folder` is one of them or lies anywhere below one: the folder
  // and each folder above it, up to the root, are compared. A folder whose way up cannot
  // be followed counts as inside.
  bool hold(int folder) const;
  // Whether the open file `file` is one that a link inside one of them names.
  bool hold_file(int file) const;

 private:
  std::vector<std::pair<dev_t, ino_t>> ids_;  // sorted
  std::vector<std::string> spellings_;        // sorted
};

// The private folders as they stand when a peer's request is answered; asked at each
// request, and cheap while nothing changed.
using ProgramFolderSource = std::function<std::shared_ptr<const PrivateFolders>()>;

// The folder lists `paths` hands out (see platform::ProgramFolders::now), each made into
// PrivateFolders once: again only when `paths` hands out another list.
using FolderListSource = std::function<std::shared_ptr<const std::vector<std::filesystem::path>>()>;
ProgramFolderSource private_folders_from(FolderListSource paths);

}  // namespace hv::desktop
