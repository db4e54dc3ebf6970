#pragma once
// The folders no peer may reach: where the program keeps its data, configuration, keys and
// run-time state. They are told apart by device and inode, never by how a path is spelled,
// so that a link, a bind mount or a /proc path to one of them is known for what it is.
#include <sys/types.h>

#include <filesystem>
#include <span>
#include <utility>
#include <vector>

namespace hv::desktop {

class PrivateFolders {
 public:
  // What stands at each of `paths` now, links followed; a missing one is left out. Made
  // afresh for each request, so that a folder made after the start counts too.
  explicit PrivateFolders(std::span<const std::filesystem::path> paths);

  // Whether the open folder `folder` is one of them or lies anywhere below one: the folder
  // and each folder above it, up to the root, are compared. A folder whose way up cannot
  // be followed counts as inside.
  bool hold(int folder) const;

 private:
  std::vector<std::pair<dev_t, ino_t>> ids_;
};

}  // namespace hv::desktop
