/*
 * Turns a requested path into a `DirListing`, for this side's own user or for the peer. Both
 * public calls go through `listing_of`, which answers an empty path with the starting folders and
 * otherwise opens the folder, by a plain `open` or through `open_peer_path`, and hands the
 * descriptor to `read_entries`. Entries are gathered up to a count, sorted, then cut to a byte
 * budget. Failures come back as text in `listing.error`, not as exceptions.
 */
#include "desktop/exchange/folder_browsing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "desktop/exchange/safe_files.hpp"
#include "desktop/exchange/transfer_manager.hpp"

namespace hv::desktop {

namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Lowers with the root locale, so the order does not depend on the user's language: "I" becomes
// "i" even under a Turkish locale.
std::string lowered(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// "/srv/data" gives "/srv" and "/srv" gives "/"; "/" itself and a text without a slash have no
// parent.
std::optional<std::string> parent_text(const std::string& path) {
  if (path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  return parent.empty() ? std::nullopt : std::optional(parent);
}

std::uint64_t unix_ms(const timespec& t) {
  // The result is unsigned, so a time before 1970 becomes 0 instead of wrapping. 12 s and
  // 345,678,901 ns give 12,345.
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 +
         static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

DirListing root_listing() {
  DirListing listing;
  if (const char* home = std::getenv("HOME"); home && *home && core::utf8_valid(home)) {
    const std::string profile = std::string(home).size() > 1 && std::string(home).back() == '/'
                                    ? std::string(home).substr(0, std::string(home).size() - 1)
                                    : std::string(home);
    for (const char* word : {"Desktop", "Documents", "Downloads"}) {
      const std::string path = profile + "/" + word;
      struct stat st {};
      // `stat` follows links, so a Desktop that is a link to a folder is offered too.
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        listing.entries.push_back(root_dir_entry(word, path));
      }
    }
    // The home folder is labelled by its last component, "/home/demo" as "demo"; a home of "/"
    // keeps its whole path.
    const auto slash = profile.rfind('/');
    const std::string label = slash == std::string::npos || slash + 1 == profile.size()
                                  ? profile
                                  : profile.substr(slash + 1);
    listing.entries.push_back(root_dir_entry(label, profile));
  }
  listing.entries.push_back(root_dir_entry("/", "/"));
  return listing;
}

// `dir_entry_order` with each name lowered once.
void sort_entries(std::vector<DirEntry>& entries) {
  std::vector<std::pair<std::string, DirEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(lowered(e.name), std::move(e));
  // Stable, so names equal once lowered, such as "A" and "a", keep the order they were read in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].second);
}

// The entries of an open folder, bounded by count and by the bytes of their JSON.
void read_entries(core::UniqueFd folder, const std::string& path, DirListing& listing) {
  const int fd = folder.get();
  // `fdopendir` owns the descriptor only when it succeeds; after a failure it must be closed by
  // hand, hence the copy in `fd`.
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(folder.release()));
  if (!dir) {
    ::close(fd);
    listing.error = io_error_text({errno, std::generic_category()});
    return;
  }
  const std::string prefix = path == "/" ? "/" : path + "/";
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    // This limit applies before sorting, so which entries are left out depends on the order
    // `readdir` gives them.
    if (listing.entries.size() >= kMaxListingEntries) {
      listing.truncated = true;
      break;
    }
    struct stat st {};
    // Looked up relative to the open folder, not by path again; an entry that vanished since it
    // was read is skipped.
    if (::fstatat(::dirfd(dir.get()), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntry e;
    e.name = core::utf8_lossy(raw);
    e.path = prefix + e.name;
    e.is_dir = S_ISDIR(st.st_mode);  // a link is never a folder here
    // For a link this is the size of the link itself, as it was not followed.
    e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    e.modified_ms = unix_ms(st.st_mtim);
    listing.entries.push_back(std::move(e));
  }
  sort_entries(listing.entries);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < listing.entries.size(); ++i) {
    // The extra byte is for the separator between entries. The entry that passes the budget is
    // dropped with all after it, so here the end of the sorted list is lost.
    bytes += core::write_json(to_json(listing.entries[i])).size() + 1;
    if (bytes > kMaxListingBytes) {
      listing.entries.resize(i);
      listing.truncated = true;
      break;
    }
  }
}

DirListing listing_of(std::string_view requested, bool peer,
                      const ProgramFolderSource& private_folders) {
  const std::string path(core::utf8_trim(requested));
  if (path.empty()) return root_listing();
  DirListing listing;
  // Path and parent are set before opening, so a listing that fails still carries them.
  listing.path = peer ? peer_path_text(path) : path;
  listing.parent = parent_text(listing.path);
  core::UniqueFd folder;
  if (peer) {
    auto opened = open_peer_path(path, PathKind::Folder, private_folders);
    if (!opened) {
      listing.error = opened.error().text;
      return listing;
    }
    // The descriptor that `open_peer_path` returned is the one read; the path is not opened a
    // second time.
    folder = std::move(*opened);
  } else {
    folder = core::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
      listing.error = io_error_text({errno, std::generic_category()});
      return listing;
    }
  }
  read_entries(std::move(folder), listing.path, listing);
  return listing;
}

}  // namespace

// Must agree with the comparison in `sort_entries`, which repeats it on names already lowered.
bool dir_entry_order(const DirEntry& first, const DirEntry& second) {
  if (first.is_dir != second.is_dir) return first.is_dir;
  return lowered(first.name) < lowered(second.name);
}

DirEntry root_dir_entry(std::string label, std::string path) {
  return DirEntry{std::move(label), std::move(path), true, 0, 0};
}

// The empty source is never called: only the peer branch uses it.
DirListing list_local_dir(std::string_view path) { return listing_of(path, false, {}); }

DirListing list_peer_dir(std::string_view path, const ProgramFolderSource& private_folders) {
  return listing_of(path, true, private_folders);
}

}  // namespace hv::desktop
