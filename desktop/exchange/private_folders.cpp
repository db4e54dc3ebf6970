#include "desktop/exchange/private_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/file_io.hpp"
#include "desktop/exchange/safe_files.hpp"

namespace hv::desktop {

namespace {

// A path holds at most PATH_MAX / 2 components; a longer way up is refused.
constexpr int kMaxDepth = 4096;

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Whether `path` lies below the folder `folder`, both spelled plainly.
bool below(std::string_view folder, std::string_view path) {
  return !folder.empty() && path.size() > folder.size() && path.starts_with(folder) &&
         path[folder.size()] == '/';
}

std::string without_trailing_slash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether the absolute `text`, without trailing separators, is spelled as lexically_normal
// spells it: no empty, "." or ".." component. Most listed folders are, and seeing it costs
// far less than normalising.
bool spelled_plainly(std::string_view text) {
  if (!text.starts_with('/')) return false;
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  for (std::size_t start = 1; start < text.size();) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view name = text.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

// Calls `visit(folder, name, is_link)` for each folder and link directly inside the open
// folder `folder`.
template <class Visit>
void each_folder_or_link(core::UniqueFd folder, Visit visit) {
  const int fd = folder.release();
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat st {};
    if (type == DT_UNKNOWN &&
        ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_DIR || type == DT_LNK) visit(::dirfd(dir.get()), e->d_name, type == DT_LNK);
  }
}

}  // namespace

PrivateFolders::PrivateFolders(std::span<const std::filesystem::path> paths)
    : PrivateFolders(paths, {}, PrivateFolders{}) {}

PrivateFolders::PrivateFolders(const platform::FolderList& list, const PrivateFolders& before)
    : PrivateFolders(*list.paths, list.versions, before) {}

PrivateFolders::PrivateFolders(std::span<const std::filesystem::path> paths,
                               std::span<const std::uint64_t> versions,
                               const PrivateFolders& before) {
  std::unordered_map<std::string_view, const std::shared_ptr<const Piece>*> taken_before;
  for (const auto& piece : before.pieces_) {
    if (piece->version != 0) taken_before.emplace(piece->path.native(), &piece);
  }
  pieces_.reserve(paths.size());
  // The last folder found missing: nothing stands below it either.
  std::string_view missing_above;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i].is_absolute()) continue;
    const std::uint64_t version = i < versions.size() ? versions[i] : 0;
    const auto taken = taken_before.find(paths[i].native());
    if (version != 0 && taken != taken_before.end() && (*taken->second)->version == version) {
      pieces_.push_back(*taken->second);
      continue;
    }
    auto piece = take_in(paths[i], before, missing_above);
    piece.version = version;
    pieces_.push_back(std::make_shared<const Piece>(std::move(piece)));
    if (pieces_.back()->missing && !below(missing_above, pieces_.back()->spelling)) {
      missing_above = pieces_.back()->spelling;
    }
  }
  for (const auto& piece : pieces_) {
    spellings_.push_back(piece->spelling);
    if (piece->stood) stood_.push_back(piece->spelling);
    ids_.insert(ids_.end(), piece->ids.begin(), piece->ids.end());
    for (const auto& place : piece->looked_up) looked_up_.push_back(&place);
  }
  std::sort(spellings_.begin(), spellings_.end());
  std::sort(stood_.begin(), stood_.end());
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

PrivateFolders::Piece PrivateFolders::take_in(const std::filesystem::path& path,
                                              const PrivateFolders& before,
                                              std::string_view missing_above) {
  Piece piece{.path = path};
  // A mount directly inside is taken in with the list (a mount makes the list again); a
  // link is looked up at each check.
  const auto take_inside = [&piece](core::UniqueFd folder, std::vector<Id>& folders_inside) {
    each_folder_or_link(std::move(folder), [&](int at, const char* name, bool link) {
      struct stat inside {};
      if (link) {
        piece.looked_up.push_back({.path = piece.path / name});
      } else if (::fstatat(at, name, &inside, 0) == 0) {
        folders_inside.emplace_back(inside.st_dev, inside.st_ino);
      }
    });
  };
  // A folder spelled plainly and reached without a link is where its spelling says.
  const bool as_spelled = spelled_plainly(path.native());
  piece.spelling =
      without_trailing_slash(as_spelled ? path.native() : path.lexically_normal().string());
  // Below a folder found missing just before, spelled plainly: nothing to open there either.
  const bool below_missing = as_spelled && below(missing_above, piece.spelling);
  core::UniqueFd plain(as_spelled && !below_missing
                           ? open_without_links(piece.spelling, O_RDONLY | O_DIRECTORY)
                           : -1);
  const bool missing = as_spelled && (below_missing || (!plain && errno == ENOENT));
  piece.missing = missing;
  // One that stood there before may come back through a link, or with links inside,
  // without an event: it is looked up at each check.
  const bool gone = missing && std::binary_search(before.stood_.begin(), before.stood_.end(),
                                                  std::string_view(piece.spelling));
  piece.stood = !missing || gone;
  if (gone) piece.looked_up.push_back({.path = path, .listed = true});
  if (missing) return piece;
  struct stat st {};
  if (plain) {
    if (::fstat(plain.get(), &st) != 0) return piece;
    piece.ids.emplace_back(st.st_dev, st.st_ino);
    take_inside(std::move(plain), piece.ids);
    return piece;
  }
  LookedUp linked{.path = path, .listed = true};
  core::UniqueFd through(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (through && ::fstat(through.get(), &st) == 0) {
    linked.made = Id{st.st_dev, st.st_ino};
    take_inside(std::move(through), linked.inside);
  }
  piece.looked_up.push_back(std::move(linked));
  return piece;
}

// What each looked-up path leads to; for a listed folder that is another one than when the
// list was made, also what stands directly inside it.
PrivateFolders::Moment PrivateFolders::now() const {
  Moment moment;
  for (const LookedUp* place : looked_up_) {
    struct stat st {};
    if (::stat(place->path.c_str(), &st) != 0) continue;
    const Id id{st.st_dev, st.st_ino};
    moment.push_back(id);
    if (!place->listed || !S_ISDIR(st.st_mode)) continue;
    if (place->made == id) {
      moment.insert(moment.end(), place->inside.begin(), place->inside.end());
      continue;
    }
    // Another folder than when the list was made: what stands directly inside it now.
    core::UniqueFd folder(::open(place->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fstat(folder.get(), &st) != 0) continue;
    moment.emplace_back(st.st_dev, st.st_ino);
    each_folder_or_link(std::move(folder), [&](int at, const char* name, bool) {
      struct stat inside {};
      if (::fstatat(at, name, &inside, 0) == 0) moment.emplace_back(inside.st_dev, inside.st_ino);
    });
  }
  return moment;
}

bool PrivateFolders::held(Id id, const Moment& moment) const {
  return std::binary_search(ids_.begin(), ids_.end(), id) ||
         std::ranges::find(moment, id) != moment.end();
}

ProgramFolderSource no_private_folders() {
  return [none = std::make_shared<const PrivateFolders>()] { return none; };
}

ProgramFolderSource private_folders_from(FolderListSource paths) {
  struct Made {
    std::mutex mutex;
    std::shared_ptr<const platform::FolderList> list;
    std::shared_ptr<const PrivateFolders> folders;
  };
  return [paths = std::move(paths), made = std::make_shared<Made>()] {
    const std::scoped_lock lock(made->mutex);
    auto list = paths();
    if (!made->folders || list != made->list) {
      const PrivateFolders none;
      const platform::FolderList nothing;
      made->folders = std::make_shared<const PrivateFolders>(list ? *list : nothing,
                                                             made->folders ? *made->folders : none);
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

bool PrivateFolders::hold(int folder, const Moment& moment) const {
  if (ids_.empty() && moment.empty()) return false;
  core::UniqueFd up;
  int at = folder;
  struct stat st {};
  if (::fstat(at, &st) != 0) return true;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (held({st.st_dev, st.st_ino}, moment)) return true;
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

bool PrivateFolders::hold_file(int file, const Moment& moment) const {
  struct stat st {};
  if (::fstat(file, &st) != 0) return true;
  return held({st.st_dev, st.st_ino}, moment);
}

}  // namespace hv::desktop
