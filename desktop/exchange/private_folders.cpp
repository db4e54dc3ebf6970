#include "desktop/exchange/private_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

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
// The links the kernel follows in resolving one path.
constexpr int kMaxLinks = 40;
// What a folder on the way to a looked-up path reports: a name made, moved or removed
// directly inside, rights changed (its own or those of what is inside), and itself moved or
// removed.
constexpr std::uint32_t kWayChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                      IN_DONT_FOLLOW;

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

// A folder watched on the way to a looked-up path, and the name passed in it.
struct Passage {
  int watch;
  std::string name;
};

// Whether inotify reports every change of a folder on a file system of this type: a local one
// (not a network file system, where another machine's change is not seen, nor /proc).
bool fully_seen(decltype(statfs::f_type) type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Watches the folder `folder` (or, `through_link`, where it leads) with `inotify` for
// kWayChanges, for what becomes of `name` in it (empty: of anything in it). False when no
// watch can be had or it lies on a file system whose changes inotify may not all see; true
// also when it is gone (the event of the folder it was in tells).
bool watch_folder(int inotify, const std::string& folder, bool through_link, std::string name,
                  std::vector<Passage>& passed) {
  const int watch = ::inotify_add_watch(inotify, folder.c_str(),
                                        through_link ? kWayChanges & ~IN_DONT_FOLLOW : kWayChanges);
  if (watch < 0) return errno == ENOENT || errno == ENOTDIR;
  passed.push_back({watch, std::move(name)});
  struct statfs st {};
  return ::statfs(folder.c_str(), &st) == 0 && fully_seen(st.f_type);
}

// Watches each folder the kernel passes through to resolve the absolute path `path`, the
// links on the way followed as it follows them, each before the name in it is looked at:
// until an event of one of them about that name, `path` leads where it led after this. `last`:
// the last folder passed and the name looked up there. False when one of them could not be
// watched; the way is then followed to its end all the same, so that `last` is where the path
// ends, not the folder that could not be watched (one the user may pass but not read, or on a
// network file system, where everything inside would otherwise count as private).
bool watch_way(int inotify, std::string_view path, std::vector<Passage>& passed,
               std::pair<std::string, std::string>& last) {
  std::vector<std::string> names;  // still to pass, the next one last
  const auto put_back = [&names](std::string_view text) {
    const std::size_t first = names.size();
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t stop = std::min(text.find('/', start), text.size());
      if (stop > start) names.emplace_back(text.substr(start, stop - start));
      start = stop + 1;
    }
    std::reverse(names.begin() + static_cast<std::ptrdiff_t>(first), names.end());
  };
  put_back(path);
  std::string at = "/";
  int links = 0;
  bool watched = inotify >= 0;
  while (!names.empty()) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at.resize(std::max<std::size_t>(at.rfind('/'), 1));
      continue;
    }
    watched = watched && watch_folder(inotify, at, false, name, passed);
    last = {at, name};
    const std::string next = (at == "/" ? "" : at) + "/" + name;
    struct stat st {};
    // Missing, or no folder to go on in: only an event of `at` changes that.
    if (::lstat(next.c_str(), &st) != 0) return watched;
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0 || ++links > kMaxLinks) return watched;
      target.resize(static_cast<std::size_t>(n));
      if (target.starts_with('/')) at.resize(1);  // the root
      put_back(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return watched;
    at = next;
  }
  return watched;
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
  if (!looked_up_.empty()) looks_ = std::make_unique<Looks>();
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

struct PrivateFolders::Looks {
  std::mutex mutex;
  // Watching the folders on the looked-up paths' ways; none where inotify cannot be had.
  core::UniqueFd inotify;
  struct Place {
    std::vector<Id> led_to;
    std::optional<End> end;
    // To be looked up at the next check: never looked up yet, an event on its way since, or
    // a way not all watched.
    bool again = true;
    std::vector<int> watches;  // of its way, sorted
  };
  std::vector<Place> places;  // one for each of looked_up_
  // For each watch, the places whose way passes its folder, with the name passed there.
  struct Through {
    std::string name;  // empty: anything in the folder
    std::size_t place;
  };
  std::unordered_map<int, std::vector<Through>> on_way;
  Moment moment = std::make_shared<const Look>();  // what the places led to and where they end
};

PrivateFolders::PrivateFolders() = default;
PrivateFolders::PrivateFolders(PrivateFolders&&) noexcept = default;
PrivateFolders& PrivateFolders::operator=(PrivateFolders&&) noexcept = default;
PrivateFolders::~PrivateFolders() = default;

PrivateFolders::Moment PrivateFolders::now() const {
  static const Moment nothing = std::make_shared<const Look>();
  if (looked_up_.empty()) return nothing;
  Looks& looks = *looks_;
  const std::scoped_lock lock(looks.mutex);
  if (looks.places.empty()) {
    looks.inotify = core::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    looks.places.resize(looked_up_.size());
  }
  if (looks.inotify) take_events(looks);
  bool changed = false;
  for (std::size_t i = 0; i < looks.places.size(); ++i) {
    if (looks.places[i].again) {
      look_up(i, looks);
      changed = true;
    }
  }
  if (changed) {
    Look look;
    for (const auto& place : looks.places) {
      look.ids.insert(look.ids.end(), place.led_to.begin(), place.led_to.end());
      if (place.end) look.ends.push_back(*place.end);
    }
    std::sort(look.ids.begin(), look.ids.end());
    look.ids.erase(std::unique(look.ids.begin(), look.ids.end()), look.ids.end());
    std::sort(look.ends.begin(), look.ends.end());
    looks.moment = std::make_shared<const Look>(std::move(look));
  }
  return looks.moment;
}

void PrivateFolders::take_events(Looks& looks) {
  alignas(inotify_event) char events[4096];
  const auto all_again = [&looks] {
    for (auto& place : looks.places) place.again = true;
  };
  while (true) {
    const ssize_t n = ::read(looks.inotify.get(), events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n != 0 && errno == EAGAIN) return;
      return all_again();
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->mask & IN_Q_OVERFLOW) {
        all_again();
      } else if (const auto found = looks.on_way.find(event->wd); found != looks.on_way.end()) {
        // An event about another name in a folder on the way changes nothing there.
        const std::string_view name = event->len > 0 ? event->name : "";
        for (const auto& through : found->second) {
          if (name.empty() || through.name.empty() || through.name == name) {
            looks.places[through.place].again = true;
          }
        }
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// What the looked-up path `i` leads to; for a listed folder that is another one than when the
// list was made, also what stands directly inside it. Its way is watched first.
void PrivateFolders::look_up(std::size_t i, Looks& looks) const {
  const LookedUp& place = *looked_up_[i];
  const int inotify = looks.inotify.get();
  std::vector<Passage> passed;
  std::pair<std::string, std::string> end;
  bool watched = watch_way(inotify, place.path.native(), passed, end);
  std::vector<Id> led_to;
  struct stat st {};
  std::optional<End> ends_at;
  if (!end.first.empty() && ::stat(end.first.c_str(), &st) == 0) {
    ends_at = End{{st.st_dev, st.st_ino}, std::move(end.second)};
  }
  if (::stat(place.path.c_str(), &st) == 0) {
    const Id id{st.st_dev, st.st_ino};
    led_to.push_back(id);
    if (place.listed && S_ISDIR(st.st_mode) && place.made == id) {
      led_to.insert(led_to.end(), place.inside.begin(), place.inside.end());
    } else if (place.listed && S_ISDIR(st.st_mode)) {
      // Another folder than when the list was made: what stands directly inside it now, each
      // link there watched on its way too.
      watched = watched && watch_folder(inotify, place.path.native(), true, {}, passed);
      core::UniqueFd folder(::open(place.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder && ::fstat(folder.get(), &st) == 0) {
        led_to.emplace_back(st.st_dev, st.st_ino);
        each_folder_or_link(std::move(folder), [&](int at, const char* name, bool link) {
          std::pair<std::string, std::string> unused;
          if (link) {
            watched = watched && watch_way(inotify, (place.path / name).native(), passed, unused);
          }
          struct stat inside {};
          if (::fstatat(at, name, &inside, 0) == 0)
            led_to.emplace_back(inside.st_dev, inside.st_ino);
        });
      }
    }
  }
  auto& looked = looks.places[i];
  looked.led_to = std::move(led_to);
  looked.end = std::move(ends_at);
  looked.again = !watched;
  // Its old way is forgotten, the new one taken; a watch on the way of no place any more is
  // removed.
  for (const int watch : looked.watches) {
    std::erase_if(looks.on_way[watch], [i](const Looks::Through& t) { return t.place == i; });
  }
  std::vector<int> watches;
  for (auto& pass : passed) {
    looks.on_way[pass.watch].push_back({std::move(pass.name), i});
    watches.push_back(pass.watch);
  }
  std::sort(watches.begin(), watches.end());
  watches.erase(std::unique(watches.begin(), watches.end()), watches.end());
  for (const int watch : looked.watches) {
    if (const auto found = looks.on_way.find(watch);
        found != looks.on_way.end() && found->second.empty()) {
      (void)::inotify_rm_watch(inotify, watch);
      looks.on_way.erase(found);
    }
  }
  looked.watches = std::move(watches);
}

bool PrivateFolders::held(Id id, const Moment& moment) const {
  return std::binary_search(ids_.begin(), ids_.end(), id) ||
         std::binary_search(moment->ids.begin(), moment->ids.end(), id);
}

bool PrivateFolders::ends_at(const Moment& moment, Id folder, std::string_view name) {
  const auto& ends = moment->ends;
  const auto at =
      std::lower_bound(ends.begin(), ends.end(), std::pair{folder, name},
                       [](const End& end, const std::pair<Id, std::string_view>& key) {
                         return std::pair<Id, std::string_view>{end.first, end.second} < key;
                       });
  return at != ends.end() && at->first == folder && at->second == name;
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

bool PrivateFolders::hold(int folder, const Moment& moment, std::string_view path) const {
  if (ids_.empty() && moment->ids.empty() && moment->ends.empty()) return false;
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
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && slash + 1 < path.size() &&
        ends_at(moment, {parent_st.st_dev, parent_st.st_ino}, path.substr(slash + 1))) {
      return true;
    }
    path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
    up = std::move(parent);
    at = up.get();
    st = parent_st;
  }
  return true;
}

bool PrivateFolders::hold_file(int file, const Moment& moment, int folder,
                               std::string_view name) const {
  struct stat st {};
  if (::fstat(file, &st) != 0) return true;
  if (held({st.st_dev, st.st_ino}, moment)) return true;
  if (folder < 0 || moment->ends.empty()) return false;
  return ::fstat(folder, &st) != 0 || ends_at(moment, {st.st_dev, st.st_ino}, name);
}

}  // namespace hv::desktop
