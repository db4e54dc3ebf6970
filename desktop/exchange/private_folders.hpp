#pragma once
// The folders no peer may reach: where the program keeps its data, configuration, keys and
// run-time state. They are known by device and inode, so that a link, a bind mount or a
// /proc path to one of them is known for what it is, and by how their paths are spelled,
// so that a path below one is refused whatever is mounted there. What a link or a mount
// directly inside one of them leads to counts as inside too (the data folder's `logs`
// kept on another disk, say).
//
// A folder reached without any link is known by its spelling and by the identity it had when
// the list was made: it changes only with an event of its own folder (see
// platform::ProgramFolders). What a link leads to can change with no such event (an editor
// saving a linked file anew, a link's target made after it, a link on the way retargeted),
// so a folder reached through a link, each link directly inside a folder, and a folder gone
// since an earlier list (which may come back as a link, or with links inside) are looked up
// again: at the first check, and then only after an inotify event about the name passed in a
// folder the kernel passes through to resolve one (made, moved, removed, or given other
// rights), or when events were lost; at each check where a folder on the way cannot be
// watched or lies on a file system where inotify may not see every change. What is taken in of a
// folder whose version (see platform::FolderList) is the same as in the list before is taken from
// that list's.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/program_folders.hpp"

namespace hv::desktop {

class PrivateFolders {
 public:
  // None.
  PrivateFolders();
  // Each of `paths` and what stands directly inside it (folders and links); a missing one is
  // known by its spelling alone, unless `before` (the list made before) found it there. Of a
  // folder with the same version in `before`, what `before` took in.
  explicit PrivateFolders(std::span<const std::filesystem::path> paths);
  PrivateFolders(const platform::FolderList& list, const PrivateFolders& before);
  PrivateFolders(PrivateFolders&&) noexcept;
  PrivateFolders& operator=(PrivateFolders&&) noexcept;
  ~PrivateFolders();

  // Whether the absolute path `path` (without "." or ".." components or doubled
  // separators) is one of the folders or lies below one, by the folder's path as given.
  bool hold_spelling(std::string_view path) const;
  using Id = std::pair<dev_t, ino_t>;
  // Where a looked-up path ends: the folder its last name is in, and that name.
  using End = std::pair<Id, std::string>;
  // What the looked-up paths lead to at one moment, and where they end, each sorted: taken
  // once for the checks of one opening, after it. Where they end also covers what was put
  // there so shortly before the look that the look could not tell yet (a file saved anew).
  struct Look {
    std::vector<Id> ids;
    std::vector<End> ends;
  };
  using Moment = std::shared_ptr<const Look>;
  Moment now() const;
  // Whether the open folder `folder` is one of them or lies anywhere below one, as they and
  // the links inside them stand at `moment`: the folder and each folder above it, up to
  // the root, are compared; with `path`, the folder's path as it was opened without links,
  // also whether one of those stands where a looked-up path ends. A folder whose way up
  // cannot be followed counts as inside.
  bool hold(int folder, const Moment& moment, std::string_view path = {}) const;
  bool hold(int folder) const { return hold(folder, now()); }
  // Whether the open file `file` is one that a link inside one of them names at `moment`;
  // with the open folder `folder` it was opened in and its `name` there, also whether a
  // looked-up path ends there.
  bool hold_file(int file, const Moment& moment, int folder = -1, std::string_view name = {}) const;
  bool hold_file(int file) const { return hold_file(file, now()); }

 private:
  // A path looked up at each check: a listed one reached through a link or gone since an
  // earlier list (`listed`, with the identity it had when the list was made), or a link
  // directly inside a listed folder.
  struct LookedUp {
    std::filesystem::path path;
    bool listed = false;
    std::optional<Id> made = {};
    // The folders directly inside it then.
    std::vector<Id> inside = {};
  };
  // What one listed folder brings in.
  struct Piece {
    std::filesystem::path path;
    std::uint64_t version = 0;  // 0: taken in by no later list
    std::string spelling = {};
    // Found there when this list or one before it was made; missing, spelled plainly.
    bool stood = false;
    bool missing = false;
    // The folder and those directly inside it, reached without a link.
    std::vector<Id> ids = {};
    std::vector<LookedUp> looked_up = {};
  };
  PrivateFolders(std::span<const std::filesystem::path> paths,
                 std::span<const std::uint64_t> versions, const PrivateFolders& before);
  // What `path` brings in as it stands now; `before` is the list made before, and
  // `missing_above` the spelling of a folder of this list found missing just before.
  static Piece take_in(const std::filesystem::path& path, const PrivateFolders& before,
                       std::string_view missing_above);
  bool held(Id id, const Moment& moment) const;
  static bool ends_at(const Moment& moment, Id folder, std::string_view name);
  // What each looked-up path led to when it was last looked up, and the watches that tell
  // when to look again; made at the first check.
  struct Looks;
  // Marks again each looked-up path on the way of a watch with an event since the last
  // check; every one when events were lost.
  static void take_events(Looks& looks);
  // Looks up `looked_up_[i]` again, its way watched first.
  void look_up(std::size_t i, Looks& looks) const;
  std::unique_ptr<Looks> looks_;

  std::vector<std::shared_ptr<const Piece>> pieces_;  // in the order listed
  std::vector<Id> ids_;                               // sorted
  std::vector<std::string_view> spellings_;           // sorted, of pieces_
  // The spellings of those found there when this list or one before it was made; sorted.
  std::vector<std::string_view> stood_;
  std::vector<const LookedUp*> looked_up_;  // of pieces_
};

// The private folders as they stand when a peer's request is answered; asked at each
// request, and cheap while nothing changed.
using ProgramFolderSource = std::function<std::shared_ptr<const PrivateFolders>()>;
// None.
ProgramFolderSource no_private_folders();

// The folder lists `paths` hands out (see platform::ProgramFolders::now), each made into
// PrivateFolders once, with the one made before: again only when `paths` hands out another
// list.
using FolderListSource = std::function<std::shared_ptr<const platform::FolderList>()>;
ProgramFolderSource private_folders_from(FolderListSource paths);

}  // namespace hv::desktop
