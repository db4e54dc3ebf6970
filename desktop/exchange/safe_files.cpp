/*
 * Opens the paths a peer asks for and stores the files that arrive, holding folders as open
 * descriptors and naming files relative to them, so that a path changed midway cannot lead a later
 * step elsewhere. A requested path is checked as text, opened without links, and then compared
 * with the private folders before its descriptor is handed out. An arriving file goes through
 * PartialFile: created under a temporary name, filled by offset, then flushed and renamed by
 * publish, or removed by discard. The remaining functions make folders and clear old ones by the
 * same descriptor-based steps.
 */
#include "desktop/exchange/safe_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "desktop/exchange/transfer_manager.hpp"

namespace hv::desktop {

namespace {

// 8 MiB: how far writes must get past the last write-back before write_at starts another.
constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} << 20;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The loop runs while start <= size so that a trailing slash shows up as an empty last component:
// "/a/" is refused, as are "/a//b" and "/a/../b", while "/a/b" passes. A NUL is refused because
// the kernel would stop reading there and open a shorter path than the one checked.
bool canonical_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view c = path.substr(start, end - start);
    if (c.empty() || c == "." || c == "..") return false;
    start = end + 1;
  }
  return path.find('\0') == std::string_view::npos;
}

// The refusal of a failed open of a peer's path, from errno: a link on the way is not
// allowed.
PathRefusal refusal_of_open() {
  if (errno == ELOOP || errno == EXDEV) return PathRefusal{"Erişim izni yok."};
  return PathRefusal{io_error_text(last_error())};
}

}  // namespace

// openat2 without symbolic links; where the kernel has no openat2, a walk that opens each
// component with O_NOFOLLOW.
int open_without_links(const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // Only ENOSYS leads to the walk; any other failure is the answer, with errno left for the
  // caller.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  core::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t start = 1;
  while (at && start < path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string name = path.substr(start, end - start);
    const bool last = end == path.size();
    // For "/srv/a.txt" this opens "srv" below "/", then "a.txt" below that with the caller's
    // flags. O_DIRECTORY is needed on the way: O_PATH with O_NOFOLLOW alone would open a link
    // itself instead of failing.
    const int f = ::openat(at.get(), name.c_str(),
                           (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) return -1;
    at = core::UniqueFd(f);
    start = end + 1;
  }
  if (!at) return -1;
  // The loop never runs for "/", so `at` is still an O_PATH descriptor, without the caller's
  // flags.
  if (path == "/") return ::open("/", flags | O_CLOEXEC);
  return at.release();
}

// "/srv/pub//" becomes "/srv/pub"; "/" stays as it is. Without this, canonical_absolute would
// refuse a folder written with a slash at its end.
std::string peer_path_text(std::string_view path) {
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::expected<core::UniqueFd, PathRefusal> open_peer_path(
    std::string_view path, PathKind kind, const ProgramFolderSource& private_folders) {
  const std::string text = peer_path_text(path);
  if (!canonical_absolute(text)) return std::unexpected(PathRefusal{"Erişim izni yok."});
  // The folder, and the file inside it, are opened first; then where the private folders and
  // the links in them stand is taken, and what was opened is compared with that: a link
  // pointed at it, or a file saved over it, before that look is seen. A path spelled inside
  // one of them is refused whether or not it could be opened.
  const auto refused = [&](PathRefusal refusal) {
    // Replaces the error text too, so that the answer does not tell whether something exists
    // inside a private folder.
    if (private_folders()->hold_spelling(text)) refusal = PathRefusal{"Erişim izni yok."};
    return std::unexpected(std::move(refusal));
  };
  const std::size_t slash = text.rfind('/');
  // "/" asked for as a file is opened as a folder here and gets the folder refusal further down.
  const bool file = kind == PathKind::File && text != "/";
  const std::string folder_text = !file ? text : slash == 0 ? "/" : text.substr(0, slash);
  core::UniqueFd folder(
      open_without_links(folder_text, file ? O_PATH | O_DIRECTORY : O_RDONLY | O_DIRECTORY));
  if (!folder) return refused(refusal_of_open());
  core::UniqueFd fd;
  if (file) {
    // Opened by its last name in the folder already held, not by the whole path again, so the
    // folder compared below is the one the file came from.
    fd = core::UniqueFd(::openat(folder.get(), text.c_str() + slash + 1,
                                 O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return refused(refusal_of_open());
  }
  // One list and one moment serve both hold and hold_file, so folder and file are judged against
  // the same state.
  const auto own = private_folders();
  if (own->hold_spelling(text)) return std::unexpected(PathRefusal{"Erişim izni yok."});
  const auto moment = own->now();
  if (own->hold(folder.get(), moment, folder_text))
    return std::unexpected(PathRefusal{"Erişim izni yok."});
  if (!file) {
    if (kind == PathKind::File) {
      return std::unexpected(PathRefusal{"Klasörler aktarılamaz; içindeki dosyaları seçin."});
    }
    return folder;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(PathRefusal{io_error_text(last_error())});
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(PathRefusal{"Klasörler aktarılamaz; içindeki dosyaları seçin."});
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(PathRefusal{"Seçilen yol bir dosya değil."});
  if (own->hold_file(fd.get(), moment, folder.get(), text.substr(slash + 1)))
    return std::unexpected(PathRefusal{"Erişim izni yok."});
  // Opened without waiting on a FIFO; reads from now on block as usual.
  ::fcntl(fd.get(), F_SETFL, O_RDONLY);
  return fd;
}

// f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
// 4096 bytes give 4,096,000.
std::expected<std::uint64_t, std::error_code> free_space(int folder) {
  struct statvfs st {};
  if (::fstatvfs(folder, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// A link counts as taken even when its target is gone. The name can still be taken after this
// answer; publish settles that with its rename.
bool name_taken(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<PartialFile, std::error_code> PartialFile::create(core::UniqueFd folder,
                                                                std::string temp_name,
                                                                std::uint64_t size) {
  PartialFile f;
  // O_EXCL makes an existing name an error, so another file is never opened and overwritten. The
  // temporary name is stored only once the file exists, which keeps discard from acting on a file
  // not made here.
  f.file_ = core::UniqueFd(::openat(folder.get(), temp_name.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.file_) return std::unexpected(last_error());
  f.folder_ = std::move(folder);
  f.temp_name_ = std::move(temp_name);
  // Sparse: only the bytes written take room.
  if (::ftruncate(f.file_.get(), static_cast<off_t>(size)) != 0)
    return std::unexpected(last_error());
  return f;
}

// The unfinished file held so far is removed first. The other object's name is emptied, so its own
// discard removes nothing.
PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    temp_name_ = std::exchange(other.temp_name_, {});
    written_back_ = other.written_back_;
  }
  return *this;
}

std::error_code PartialFile::write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  const std::uint64_t end = offset + bytes.size();
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(file_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A short write goes round again with the rest; zero bytes written is reported as an error, as
    // the loop might otherwise never end.
    if (n <= 0) return n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  // Writing back starts while the file arrives, so that the flush before the rename
  // finds little left to do.
  if (end >= written_back_ + kWriteBackStep) {
    (void)::sync_file_range(file_.get(), static_cast<off_t>(written_back_),
                            static_cast<off_t>(end - written_back_), SYNC_FILE_RANGE_WRITE);
    // With 3 MiB writes in order, the one ending at 9 MiB starts write-back of 0 to 9, and the
    // next starts at 18.
    written_back_ = end;
  }
  return {};
}

// The flush comes before the rename so that a crash does not leave the final name on incomplete
// contents. Names are tried in order, and RENAME_NOREPLACE checks and renames in one step. When
// all are taken, or none are given, the temporary file stays open for another try or for discard.
std::expected<std::string, std::error_code> PartialFile::publish(
    std::span<const std::string> names) {
  if (::fsync(file_.get()) != 0) return std::unexpected(last_error());
  for (const auto& name : names) {
    if (::renameat2(folder_.get(), temp_name_.c_str(), folder_.get(), name.c_str(),
                    RENAME_NOREPLACE) == 0) {
      // An empty name tells discard that there is nothing left to remove.
      temp_name_.clear();
      file_.reset();
      return name;
    }
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Removes only a regular file, and with `node` only that very file, not another since put under
// the name.
void remove_file_at(int folder, const std::string& name, std::optional<FileNode> node) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  if (node && (static_cast<std::uint64_t>(st.st_dev) != node->device ||
               static_cast<std::uint64_t>(st.st_ino) != node->inode)) {
    return;
  }
  (void)::unlinkat(folder, name.c_str(), 0);
}

// The identity is read from the open file, so this must come before file_ is closed. A second call
// does nothing.
void PartialFile::discard() {
  struct stat st {};
  if (folder_ && file_ && !temp_name_.empty() && ::fstat(file_.get(), &st) == 0) {
    remove_file_at(
        folder_.get(), temp_name_,
        FileNode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  }
  temp_name_.clear();
  file_.reset();
  folder_.reset();
}

std::expected<core::UniqueFd, std::error_code> open_private_folder(
    const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  // Another user's folder, or one others may enter, could hand our files to them.
  return core::open_own_folder(path);
}

std::expected<core::UniqueFd, std::error_code> make_folder_at(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(last_error());
  }
  // An existing folder is fine, but a file or link under that name fails to open here.
  core::UniqueFd folder(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::unexpected(last_error());
  return folder;
}

namespace {

// The names in an open folder, without "." and "..".
std::vector<std::string> folder_entries(int folder) {
  std::vector<std::string> names;
  // Opened anew because closedir closes its descriptor, and the caller's must stay open with its
  // own read position.
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

// The first unlink takes files and links themselves and fails on a folder, which is then emptied
// and removed. Links are not followed, so nothing they point to is touched.
void remove_tree_at(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0) return;
  core::UniqueFd folder(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  for (const auto& entry : folder_entries(folder.get())) remove_tree_at(folder.get(), entry);
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

void prune_old_folders(int parent, std::int64_t now_unix_secs, std::int64_t max_age_secs) {
  for (const auto& name : folder_entries(parent)) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    // With a limit of 3600 and now at 10000, a folder changed at 6400 stays and one at 6399 goes.
    // A folder's time moves when entries are added or removed, not when a file inside is written.
    if (now_unix_secs - static_cast<std::int64_t>(st.st_mtim.tv_sec) > max_age_secs) {
      remove_tree_at(parent, name);
    }
  }
}

}  // namespace hv::desktop
