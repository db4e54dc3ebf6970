#pragma once
// Every folder in which the program keeps data, configuration, keys or run-time state on
// this account, whichever way an instance was started: no peer may reach any of them.
#include <sys/inotify.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/file_io.hpp"
#include "platform/known_folders.hpp"
#include "platform/layout_record.hpp"

namespace hv::platform {

// A place of the account's record of layouts (see LayoutRecord).
struct RecordPlace {
  // The record's folder, made when missing.
  std::filesystem::path folder;
  // The folder it is made in, which must be there already (it is never made) and, when
  // `base_private`, be this user's alone.
  std::filesystem::path base;
  bool base_private = false;
  // When another account holds `folder` (a folder, link or FIFO of its own made there first),
  // the record is kept in a folder of this user's beside it, `<folder>.XXXXXX` made by
  // mkdtemp; every copy reads those too (see fallback_records).
  bool fallbacks = false;
};

// The folders beside `place.folder` that may hold its record instead (when `place.fallbacks`):
// those named `<folder>.` and six characters that are real folders of this user's, mode
// 0700, at most kMaxFallbackRecords of them, sorted.
inline constexpr std::size_t kFallbackSuffix = 6;
inline constexpr std::size_t kMaxFallbackRecords = 16;
std::vector<std::filesystem::path> fallback_records(const RecordPlace& place);

// Where the account's default folders are, whatever one instance's variables say.
struct AccountFolders {
  // Its home in the user database, and `$HOME` when that differs.
  std::vector<std::filesystem::path> homes;
  // The runtime folder its login session has (`/run/user/<uid>`).
  std::filesystem::path runtime_dir;
  // The places of the account's record of layouts, the same for every copy whatever its
  // variables, in the order a start tries them: the state folder of the home of the user
  // database (`<home>/.local/state/velmarot-layouts`; `$HOME` only when the database has
  // none); when that home is missing or cannot be written, the login session's runtime
  // folder (`/run/user/<uid>/velmarot-layouts`, when that folder is the user's alone);
  // without one, `/tmp/velmarot-layouts-<uid>` (or, when another account holds that, a
  // folder of this user's beside it). Every copy reads all of them.
  std::vector<RecordPlace> layout_records;
};
AccountFolders this_account(const EnvLookup& env = process_environment());

// The folders of every layout the program uses on the account: the one of `env` (this
// instance), the default one under each of the account's homes (with and without the
// session's runtime folder), each layout in `recorded`, and each profile of scripts/run.sh
// found under the state folders of all of those (each state folder looked in once, for
// its first kMaxProfilesPerState profiles). For each: the vendor folders of the data and
// configuration homes, every application's data and configuration folder by itself (so that one
// kept elsewhere through a link is known where it really is), the key folder, the instance folder,
// and the run script's state and profiles. Then the record's folders. Duplicates are left out;
// missing folders are not.
inline constexpr std::size_t kMaxProfilesPerState = 256;
std::vector<std::filesystem::path> program_folders_on_account(const EnvLookup& env,
                                                              const AccountFolders& account,
                                                              std::span<const Layout> recorded);

// What came of adding a start's layout to the account's record.
struct RecordOutcome {
  // The record's folder it was written to, or the last one tried.
  std::filesystem::path folder;
  std::error_code error;
};
// Adds the layout of `env` (this start) to the account's record, in the first of its places
// that can be used (see AccountFolders). Its vendor folders of data and configuration are
// made first; layouts recorded before none of whose own folders is there are dropped. The record's
// lock is waited for `lock_wait` at most.
RecordOutcome record_program_layout(const EnvLookup& env, const AccountFolders& account,
                                    std::chrono::milliseconds lock_wait);

// A list ProgramFolders hands out: each folder with a version that stays the same from one
// list to the next only while the folder is watched and no folder or link was made, moved or
// removed directly inside it; a folder without a watch (missing, or no watch to be had) has
// another version in each list. What stands directly inside a folder of the same
// version in two lists is what stood there when the first was handed out. Lists of the same
// folders share them.
struct FolderList {
  using Paths = std::vector<std::filesystem::path>;
  std::shared_ptr<const Paths> paths = std::make_shared<const Paths>();
  std::vector<std::uint64_t> versions;  // one for each of `paths`; never 0
};

// `program_folders_on_account` for this instance as things stand, for any number of
// threads, less the recorded layouts none of whose own folders is there (vendor folders of
// data and configuration, key, instance, run state, profiles); sorted. The list is made
// again only when
// a record changed, when a profiles folder of a state folder in it changed (a profile made
// or removed: watched through inotify; by its time stamp when missing or where inotify
// cannot be had, nothing above it is watched), when a listed folder, or one above a listed
// folder, was made, moved or removed directly inside a listed folder, when a watched folder
// itself was moved or removed, or when the mount table changed. Another folder or link made,
// moved or removed directly inside a listed folder (watched through inotify, while watches
// can be had) hands out the same folders with a new version for that folder; otherwise the
// same list is handed out again.
class ProgramFolders {
 public:
  using Folders = std::shared_ptr<const FolderList>;

  ProgramFolders(const EnvLookup& env, AccountFolders account);
  Folders now();

 private:
  // How a profiles folder stood when the list was made.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(const std::filesystem::path& folder);
  // What changed since the list was made: nothing; only what stands directly inside some
  // watched folders (a folder or a link made, moved or removed there, none of them a listed
  // folder or above one), whose watches are in `inside`; or more (`all`: the mount table, a
  // profiles folder, a record's place, a watched folder itself), which makes the list again.
  struct Change {
    bool all = false;
    std::vector<int> inside = {};
  };
  Change folders_changed();
  // Whether `event` of a watch may change what a listed folder covers.
  bool counts(const inotify_event& event) const;
  // Whether `event`, which counts, changes no more than what stands inside its folder.
  bool only_inside(const inotify_event& event) const;
  // The list of `paths`, with their versions as they stand.
  Folders versioned(std::shared_ptr<const FolderList::Paths> paths);
  // Takes `folder` as watched by `watch`.
  void add_watched(int watch, const std::filesystem::path& folder, bool profiles);
  // Watches each profiles folder that is there.
  void watch_profiles();
  // Finds the record folders: each place's own, and the folders beside it that may hold its
  // record instead, whose base folder is watched first (while inotify can be had).
  void find_records();
  std::vector<std::shared_ptr<const std::vector<Layout>>> read_records();
  // Without a watch of its base: whether the folders beside a place are others than found.
  bool found_beside_again();
  // Watches each of `folders` (sorted) that is there, while watches can be had.
  std::vector<std::filesystem::path> watch_folders(std::vector<std::filesystem::path> folders);

  Layout own_;
  AccountFolders account_;
  // Each record folder read, with its reader.
  std::vector<std::pair<std::filesystem::path, std::unique_ptr<LayoutRecord>>> records_;
  // For each place whose record may be kept beside it: the folder it is in, that folder's
  // watch (or stamp), the name that folders beside it start with, and those found.
  struct Beside {
    std::filesystem::path base;
    std::string prefix;
    int watch = -1;
    Stamp stamp = {};
    std::vector<std::filesystem::path> found = {};
  };
  std::vector<Beside> beside_;
  std::mutex mutex_;
  Folders folders_;
  std::vector<std::shared_ptr<const std::vector<Layout>>> read_;
  // An inotify descriptor watching the profiles folders and the listed ones; none: the
  // profiles folders' stamps are compared and the listed ones are not watched.
  core::UniqueFd watch_;
  // The folders of each watch (more than one when a listed folder is a link to another), and
  // whether it is a profiles folder's.
  struct Watched {
    std::vector<std::filesystem::path> folders;
    bool profiles = false;
  };
  std::map<int, Watched> watched_;
  // Each watched folder's version, and the last version given out.
  std::unordered_map<std::string, std::uint64_t> versions_;
  std::uint64_t last_version_ = 0;
  // /proc/self/mountinfo, which polls as changed after a mount or unmount.
  core::UniqueFd mounts_;
  // The profiles folder of each state folder in the list, and how it stood when the list was
  // made; one that is not watched (missing, or without inotify) is compared by its stamp.
  struct ProfilesFolder {
    std::filesystem::path path;
    Stamp stamp;
    bool watched = false;
  };
  std::vector<ProfilesFolder> profiles_;
};

}  // namespace hv::platform
