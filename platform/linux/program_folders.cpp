#include "platform/program_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "core/file_io.hpp"
#include "core/paths.hpp"
#include "platform/data_protection.hpp"
#include "platform/single_instance.hpp"

namespace hv::platform {

namespace fs = std::filesystem;

namespace {

// scripts/run.sh keeps its local server's CA in the first and each profile's folders in
// the second, both in the state home.
constexpr const char* kRunState = "velmarot-run";
constexpr const char* kProfiles = "velmarot-profiles";
// The account's record of layouts, in the state folder of the user database's home.
constexpr const char* kLayoutRecord = "velmarot-layouts";
// What a watched folder reports: what is made, moved or removed directly inside, and itself.
constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The folders an instance started with `env` names itself: its vendor folders of data and
// configuration (which hold the application folders), its key folder, its instance folder
// and the run script's state and profiles.
void add_own_folders(const EnvLookup& env, std::vector<fs::path>& out) {
  const XdgKnownFolders xdg(env);
  if (const auto bases = user_base_folders(xdg)) {
    out.push_back(bases->data_home / core::kOrganisation);
    out.push_back(bases->config_home / core::kOrganisation);
  }
  out.push_back(default_protection_key_dir(env));
  if (auto instance = default_instance_dir(env)) out.push_back(std::move(*instance));
  if (auto state = xdg.user_state_home()) {
    out.push_back(*state / kRunState);
    out.push_back(*state / kProfiles);
  }
}

// What an instance started with `env` keeps its things in.
void add_layout(const EnvLookup& env, std::vector<fs::path>& out) {
  add_own_folders(env, out);
  const auto bases = user_base_folders(XdgKnownFolders(env));
  for (std::string_view application : core::kApplicationFolders) {
    if (auto folders = core::project_folders(bases, application)) {
      out.push_back(std::move(folders->data));
      out.push_back(std::move(folders->config));
    }
  }
}

// Whether any folder `layout` names itself is there. One that has none holds nothing of a
// copy's: a copy makes its vendor folders before it records itself, so one that comes back
// changes the record after its folders are there.
bool has_folders(const Layout& layout) {
  std::vector<fs::path> folders;
  add_own_folders(environment_of(layout), folders);
  return std::ranges::any_of(folders, [](const fs::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0;
  });
}

// The environment scripts/run.sh starts profile `profile` with, in the state home `state`.
EnvLookup profile_environment(const fs::path& state, const fs::path& profile) {
  return environment_of({{"XDG_DATA_HOME", (profile / "data").string()},
                         {"XDG_CONFIG_HOME", (profile / "config").string()},
                         {"XDG_RUNTIME_DIR", (profile / "runtime").string()},
                         {"XDG_STATE_HOME", state.string()}});
}

// The layouts whose folders count: this instance's, the recorded ones and the defaults
// under each of the account's homes.
std::vector<EnvLookup> known_layouts(const EnvLookup& env, const AccountFolders& account,
                                     std::span<const Layout> recorded) {
  std::vector<EnvLookup> layouts{env};
  for (const auto& layout : recorded) layouts.push_back(environment_of(layout));
  for (const auto& home : account.homes) {
    layouts.push_back(environment_of({{"HOME", home.string()}}));
    layouts.push_back(environment_of(
        {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", account.runtime_dir.string()}}));
  }
  return layouts;
}

// The state folders of `layouts`, each once.
std::vector<fs::path> state_homes(std::span<const EnvLookup> layouts) {
  std::vector<fs::path> states;
  for (const auto& layout : layouts) {
    auto state = XdgKnownFolders(layout).user_state_home();
    if (state && std::ranges::find(states, *state) == states.end()) {
      states.push_back(std::move(*state));
    }
  }
  return states;
}

std::vector<fs::path> folders_of(std::vector<EnvLookup> layouts, std::span<const fs::path> states,
                                 std::span<const fs::path> records) {
  for (const auto& state : states) {
    std::error_code ec;
    std::size_t found = 0;
    for (fs::directory_iterator it(state / kProfiles, ec), end;
         !ec && it != end && found < kMaxProfilesPerState; it.increment(ec)) {
      std::error_code kind;
      if (it->is_directory(kind)) {
        layouts.push_back(profile_environment(state, it->path()));
        ++found;
      }
    }
  }
  std::vector<fs::path> folders;
  for (const auto& layout : layouts) add_layout(layout, folders);
  folders.insert(folders.end(), records.begin(), records.end());
  std::ranges::sort(folders);
  const auto [first, last] = std::ranges::unique(folders);
  folders.erase(first, last);
  return folders;
}

// The name a folder of this user's beside `place.folder` starts with, when another account
// holds that one: the folder's name and a dot (mkdtemp adds six characters).
std::string fallback_prefix(const RecordPlace& place) {
  return place.folder.filename().string() + ".";
}

bool place_usable(const RecordPlace& place) {
  if (place.base_private) return core::open_own_folder(place.base).has_value();
  std::error_code ec;
  return fs::is_directory(place.base, ec);
}

// Made by mkdtemp, so that no other account can have made it first: a new name each time.
std::expected<fs::path, std::error_code> make_fallback(const RecordPlace& place) {
  std::string pattern = (place.base / (fallback_prefix(place) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return fs::path(pattern);
}

}  // namespace

std::vector<fs::path> fallback_records(const RecordPlace& place) {
  std::vector<fs::path> found;
  if (!place.fallbacks) return found;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(place.base.c_str()), ::closedir);
  if (!dir) return found;
  const std::string prefix = fallback_prefix(place);
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name.size() != prefix.size() + kFallbackSuffix || !name.starts_with(prefix)) continue;
    // Only a real folder of this user's that no one else may enter: another account can make
    // a folder of that name, never one that is this user's.
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
      continue;
    }
    found.push_back(place.base / name);
  }
  std::ranges::sort(found);
  if (found.size() > kMaxFallbackRecords) found.resize(kMaxFallbackRecords);
  return found;
}

AccountFolders this_account(const EnvLookup& env) {
  AccountFolders account;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    account.homes.emplace_back(pw->pw_dir);
  }
  if (auto home = env("HOME"); home && home->starts_with('/')) {
    if (std::ranges::find(account.homes, fs::path(*home)) == account.homes.end()) {
      account.homes.emplace_back(*home);
    }
  }
  const std::string uid = std::to_string(::getuid());
  account.runtime_dir = fs::path("/run/user") / uid;
  if (!account.homes.empty()) {
    const fs::path& home = account.homes.front();
    account.layout_records.push_back({home / ".local" / "state" / kLayoutRecord, home, false});
  }
  account.layout_records.push_back(
      {account.runtime_dir / kLayoutRecord, account.runtime_dir, true});
  account.layout_records.push_back(
      {fs::path("/tmp") / (std::string(kLayoutRecord) + "-" + uid), "/tmp", false, true});
  return account;
}

std::vector<fs::path> program_folders_on_account(const EnvLookup& env,
                                                 const AccountFolders& account,
                                                 std::span<const Layout> recorded) {
  auto layouts = known_layouts(env, account, recorded);
  const auto states = state_homes(layouts);
  std::vector<fs::path> records;
  for (const auto& place : account.layout_records) {
    records.push_back(place.folder);
    for (auto& folder : fallback_records(place)) records.push_back(std::move(folder));
  }
  return folders_of(std::move(layouts), states, records);
}

RecordOutcome record_program_layout(const EnvLookup& env, const AccountFolders& account,
                                    std::chrono::milliseconds lock_wait) {
  // Made before the layout is recorded, so that no other start, seeing it recorded, finds
  // it without its folders and drops it.
  if (const auto bases = user_base_folders(XdgKnownFolders(env))) {
    (void)core::create_private_folders(bases->data_home / core::kOrganisation);
    (void)core::create_private_folders(bases->config_home / core::kOrganisation);
  }
  const auto record = [&](const fs::path& folder) -> RecordOutcome {
    return {folder, record_layout(folder, layout_of(env), has_folders, lock_wait)};
  };
  // A record held by another start is the right place all the same.
  const auto done = [](const RecordOutcome& outcome) {
    return !outcome.error || outcome.error == std::errc::device_or_resource_busy;
  };
  // Held by another account (a folder, a link, a FIFO put there first): the first folder of
  // this user's beside it, made when there is none.
  const auto record_beside = [&](const RecordPlace& place) -> RecordOutcome {
    auto fallbacks = fallback_records(place);
    if (fallbacks.empty()) {
      auto made = make_fallback(place);
      if (!made) return {place.folder, made.error()};
      fallbacks = fallback_records(place);
      if (fallbacks.empty()) fallbacks.push_back(*made);
    }
    return record(fallbacks.front());
  };
  RecordOutcome outcome{{}, std::make_error_code(std::errc::no_such_file_or_directory)};
  for (const auto& place : account.layout_records) {
    if (!place_usable(place)) continue;
    outcome = record(place.folder);
    if (!done(outcome) && place.fallbacks) outcome = record_beside(place);
    if (done(outcome)) break;
  }
  return outcome;
}

ProgramFolders::ProgramFolders(const EnvLookup& env, AccountFolders account)
    : own_(layout_of(env)),
      account_(std::move(account)),
      mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
  find_records();
}

void ProgramFolders::find_records() {
  decltype(records_) found;
  const auto take = [&](const fs::path& folder) {
    auto known = std::ranges::find(records_, folder, &decltype(records_)::value_type::first);
    found.emplace_back(folder, known != records_.end() ? std::move(known->second)
                                                       : std::make_unique<LayoutRecord>(folder));
  };
  beside_.clear();
  for (const auto& place : account_.layout_records) {
    take(place.folder);
    if (!place.fallbacks) continue;
    // Watched before the look, so that one made meanwhile is seen at the next call.
    Beside beside{.base = place.base, .prefix = fallback_prefix(place)};
    if (watch_) beside.watch = ::inotify_add_watch(watch_.get(), place.base.c_str(), kChanges);
    beside.stamp = stamp_of(place.base);
    beside.found = fallback_records(place);
    for (const auto& folder : beside.found) take(folder);
    beside_.push_back(std::move(beside));
  }
  records_ = std::move(found);
}

std::vector<std::shared_ptr<const std::vector<Layout>>> ProgramFolders::read_records() {
  std::vector<std::shared_ptr<const std::vector<Layout>>> read;
  for (const auto& record : records_) read.push_back(record.second->read());
  return read;
}

bool ProgramFolders::found_beside_again() {
  for (auto& beside : beside_) {
    if (beside.watch >= 0 && watch_) continue;
    const Stamp now = stamp_of(beside.base);
    if (now == beside.stamp) continue;
    beside.stamp = now;
    const auto place = std::ranges::find(account_.layout_records, beside.base, &RecordPlace::base);
    if (place == account_.layout_records.end() || fallback_records(*place) != beside.found) {
      return true;
    }
  }
  return false;
}

ProgramFolders::Stamp ProgramFolders::stamp_of(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino,
          std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool ProgramFolders::counts(const inotify_event& event) const {
  // In the folder the record's place is in, only a folder that may hold a record counts.
  for (const auto& beside : beside_) {
    if (beside.watch < 0 || beside.watch != event.wd) continue;
    return (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) ||
           (event.len > 0 && std::string_view(event.name).starts_with(beside.prefix));
  }
  if (event.mask & (IN_ISDIR | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) {
    return true;
  }
  // A plain file made, renamed or removed changes nothing; a link made or moved in does.
  // A link removed needs no new list: the private folders look it up again after its folder's
  // event, and what it led to is free from then on.
  const auto watched = watched_.find(event.wd);
  struct stat st {};
  return watched == watched_.end() ||
         (event.len > 0 &&
          ::lstat((watched->second.folders.front() / event.name).c_str(), &st) == 0 &&
          S_ISLNK(st.st_mode));
}

bool ProgramFolders::only_inside(const inotify_event& event) const {
  if (event.len == 0 ||
      (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW))) {
    return false;
  }
  if (std::ranges::any_of(beside_, [&](const Beside& b) { return b.watch == event.wd; })) {
    return false;
  }
  const auto watched = watched_.find(event.wd);
  if (watched == watched_.end() || watched->second.profiles) return false;
  // A listed folder, or one above a listed folder, made or removed there changes the list.
  return std::ranges::none_of(watched->second.folders, [&](const fs::path& folder) {
    const fs::path inside = folder / event.name;
    const auto at = std::ranges::lower_bound(*folders_->paths, inside);
    return at != folders_->paths->end() &&
           (*at == inside || at->native().starts_with(inside.native() + '/'));
  });
}

void ProgramFolders::add_watched(int watch, const fs::path& folder, bool profiles) {
  auto& watched = watched_[watch];
  watched.profiles = watched.profiles || profiles;
  if (std::ranges::find(watched.folders, folder) == watched.folders.end()) {
    watched.folders.push_back(folder);
  }
  versions_.try_emplace(folder.native(), ++last_version_);
}

ProgramFolders::Folders ProgramFolders::versioned(std::shared_ptr<const FolderList::Paths> paths) {
  auto list = std::make_shared<FolderList>();
  list->versions.reserve(paths->size());
  for (const auto& path : *paths) {
    const auto known = versions_.find(path.native());
    list->versions.push_back(known != versions_.end() ? known->second : ++last_version_);
  }
  list->paths = std::move(paths);
  return list;
}

ProgramFolders::Change ProgramFolders::folders_changed() {
  const Change all{.all = true};
  // One look at both: the mount table reports a mount or unmount once (the look takes it in),
  // the watches an event to read.
  pollfd looks[] = {{mounts_.get(), POLLPRI, 0}, {watch_.get(), POLLIN, 0}};
  if (::poll(looks, 2, 0) < 0) return all;
  if (looks[0].revents & (POLLPRI | POLLERR)) return all;
  if (!std::ranges::all_of(profiles_, [](const ProfilesFolder& p) {
        return p.watched || stamp_of(p.path) == p.stamp;
      })) {
    return all;
  }
  if (found_beside_again()) return all;
  Change change;
  if (!watch_ || !(looks[1].revents & POLLIN)) return change;
  // Every event is read, so that the next look starts after them; for more than what stands
  // inside watched folders, the watches are made afresh with the list.
  alignas(inotify_event) char events[4096];
  while (true) {
    const ssize_t n = ::read(watch_.get(), events, sizeof events);
    if (n <= 0) return n == 0 || errno != EAGAIN ? all : change;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (counts(*event)) {
        if (!only_inside(*event)) return all;
        if (std::ranges::find(change.inside, event->wd) == change.inside.end()) {
          change.inside.push_back(event->wd);
        }
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void ProgramFolders::watch_profiles() {
  for (auto& profiles : profiles_) {
    if (!watch_) return;
    const int watch = ::inotify_add_watch(watch_.get(), profiles.path.c_str(), kChanges);
    if (watch >= 0) {
      profiles.watched = true;
      add_watched(watch, profiles.path, true);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // Out of watches, say: every stamp is compared instead.
      for (auto& each : profiles_) each.watched = false;
      watch_.reset();
      watched_.clear();
      versions_.clear();
      return;
    }
    // A missing one is compared by its stamp: a watch on a folder above it would report
    // whatever else is made there.
  }
}

std::vector<fs::path> ProgramFolders::watch_folders(std::vector<fs::path> folders) {
  // Sorted, each folder comes after the listed folders above it: those are kept on a stack,
  // each with whether nothing stood there. A missing folder stays listed: what comes there
  // later (a link, a folder with links inside) is looked up at each request through it.
  struct Above {
    const std::string* spelling;
    bool missing;
    // Watched, or missing where only an event of a watched one above makes it come.
    bool settled;
  };
  std::vector<Above> above;
  bool watching = static_cast<bool>(watch_);
  for (auto& folder : folders) {
    const std::string& spelling = folder.native();
    while (!above.empty() && !(spelling.size() > above.back().spelling->size() &&
                               spelling.starts_with(*above.back().spelling) &&
                               spelling[above.back().spelling->size()] == '/')) {
      above.pop_back();
    }
    // Below a listed folder that is missing: missing too, and not worth a watch.
    bool missing = !above.empty() && above.back().missing;
    bool settled = missing && above.back().settled;
    if (watching && !missing) {
      const int watch = ::inotify_add_watch(watch_.get(), folder.c_str(), kChanges);
      struct stat st {};
      if (watch >= 0) {
        add_watched(watch, folder, false);
        settled = true;
      } else if (errno == ENOSPC) {
        // Out of watches: the folders left are looked in only when the list is made again.
        watching = false;
      } else if (errno == ENOENT) {
        // Nothing at all, not even a link that leads nowhere yet.
        missing = ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT;
        // Nothing stands directly inside the watched folder above on the way to it: it can
        // come only with an event of that folder, which makes the list again.
        if (missing && !above.empty() && above.back().settled && !above.back().missing) {
          const std::string& up = *above.back().spelling;
          const std::size_t step = spelling.find('/', up.size() + 1);
          const std::string first = spelling.substr(0, step);
          settled = ::lstat(first.c_str(), &st) != 0 && errno == ENOENT;
        }
      }
    }
    // Its version lasts as long as the list's.
    if (settled && missing) versions_.try_emplace(spelling, ++last_version_);
    above.push_back({&spelling, missing, settled});
  }
  return folders;
}

ProgramFolders::Folders ProgramFolders::now() {
  const std::scoped_lock lock(mutex_);
  auto read = read_records();
  // Looked at whatever the records say, so that a mount is taken in before the list is made.
  const Change change = folders_changed();
  if (folders_ && read == read_ && !change.all) {
    if (change.inside.empty()) return folders_;
    // The same folders; those something was made or removed in are to be looked in again.
    for (const int watch : change.inside) {
      for (const auto& folder : watched_.at(watch).folders) {
        versions_[folder.native()] = ++last_version_;
      }
    }
    folders_ = versioned(folders_->paths);
    return folders_;
  }
  watch_ = core::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  watched_.clear();
  versions_.clear();
  find_records();
  read = read_records();
  // Asked after the records were read: a copy that comes back records itself after it made
  // its folders, and so changes a record read before.
  std::vector<Layout> layouts;
  for (const auto& recorded : read) {
    for (const auto& layout : *recorded) {
      if (std::ranges::find(layouts, layout) == layouts.end() && has_folders(layout)) {
        layouts.push_back(layout);
      }
    }
  }
  auto known = known_layouts(environment_of(own_), account_, layouts);
  const auto states = state_homes(known);
  // Watched before the look: a profile made meanwhile is seen at the next call.
  profiles_.clear();
  for (const auto& state : states) {
    profiles_.push_back({state / kProfiles, stamp_of(state / kProfiles), false});
  }
  watch_profiles();
  std::vector<fs::path> record_folders;
  for (const auto& record : records_) record_folders.push_back(record.first);
  // Watched before the list is handed out, and so before what stands inside is looked at.
  folders_ = versioned(std::make_shared<const FolderList::Paths>(
      watch_folders(folders_of(std::move(known), states, record_folders))));
  read_ = std::move(read);
  return folders_;
}

}  // namespace hv::platform
