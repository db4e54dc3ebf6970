/*
 * Wraps POSIX file calls so that descriptors close themselves and failures come back as
 * std::error_code, or as text for settings files. Reading opens first and then checks the open
 * descriptor, so that the thing checked is the thing read. In write_file_atomically a temporary
 * file beside the target is filled by write_all and then renamed over it or passed to
 * rename_no_replace, so a reader of the target sees old or new content, not a mixture.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"

namespace hv::core {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Makes the rename durable; a failure here loses nothing already written.
void sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_private_append(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  return fd;
}

std::expected<std::optional<UniqueFd>, std::error_code> try_lock_file(
    const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(last_error());
  // The lock belongs to this open descriptor, so returning `fd` hands the lock to the caller; on
  // the other paths the descriptor closes on return.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno == EWOULDBLOCK) return std::nullopt;
  return std::unexpected(last_error());
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write may take only part: if 4 of 10 bytes go out, the next turn sends the other 6. After
    // an error, bytes already written stay in the file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<std::optional<std::string>, std::error_code> read_regular_file(const fs::path& path,
                                                                             Links links) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. Both matter because the type is checked only after opening.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    if (errno == ELOOP && links == Links::Refuse) return std::nullopt;
    return std::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::nullopt;

  std::string out;
  // The size only guides the allocation. Reading goes on to the end of the file, so one that grows
  // or reports size 0 is still read.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::error_code create_private_folders(const fs::path& dir) {
  // Walk up to the first existing entry, then create the missing folders downwards.
  std::vector<fs::path> missing;
  // For a/b/c with only `a` present, `missing` becomes a/b/c, a/b and is later walked backwards,
  // so that a/b is made first. A relative path with nothing present ends at its empty parent.
  for (fs::path cur = dir; !cur.empty();) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::generic_category()};
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(cur);
    fs::path parent = cur.parent_path();
    if (parent == cur) break;
    cur = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->filename().empty()) continue;  // "a/b/" names "a/b" once more
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    // Another process may have made the entry since the walk; it is accepted only if it is a
    // folder.
    if (errno != EEXIST) return last_error();
    struct stat st {};
    if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return {ENOTDIR, std::generic_category()};
  }
  return {};
}

std::expected<UniqueFd, std::error_code> open_own_folder(const fs::path& path) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return std::unexpected(last_error());
  // 077 selects the group and other permission bits, so 0700 passes while 0750 leaves 050 and is
  // refused. Owner and mode come from the open descriptor, so swapping the path afterwards cannot
  // change what was checked.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return folder;
}

std::expected<WriteOutcome, std::error_code> rename_no_replace(const fs::path& from,
                                                               const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return WriteOutcome::Written;
  }
  if (errno == EEXIST) return WriteOutcome::TargetExists;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return std::unexpected(last_error());
  // File systems without the no-replace flag: a hard link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return WriteOutcome::TargetExists;
    return std::unexpected(last_error());
  }
  ::unlink(from.c_str());
  return WriteOutcome::Written;
}

std::expected<WriteOutcome, std::error_code> write_file_atomically(const fs::path& target,
                                                                   std::string_view bytes,
                                                                   Existing existing, mode_t mode,
                                                                   Outlives outlives) {
  fs::path dir = target.parent_path();
  // A bare file name has an empty parent, which could not be opened for the folder sync.
  if (dir.empty()) dir = ".";
  const std::string name = target.filename().string();

  fs::path tmp;
  UniqueFd fd;
  // O_EXCL refuses a name in use, so a clash gets a fresh random tag, for at most 16 tries. The
  // name stays in the target's folder because a rename cannot cross file systems.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    std::array<std::uint8_t, 8> tag{};
    secure_random().fill(tag);
    tmp = dir / ("." + name + "." + hex_encode(tag) + ".tmp");
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return std::unexpected(last_error());
  }
  if (!fd) return std::unexpected(std::error_code(EEXIST, std::generic_category()));

  auto fail = [&](std::error_code ec) -> std::expected<WriteOutcome, std::error_code> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  // The error code is taken before `fail` runs, so the close and unlink inside it cannot overwrite
  // errno.
  if (auto ec = write_all(fd.get(), bytes)) return fail(ec);
  const bool flush = outlives == Outlives::PowerLoss;
  if (flush && ::fsync(fd.get()) != 0) return fail(last_error());
  // release gives up ownership first, so the descriptor is not closed twice. The result counts
  // because some file systems report a write error only at close.
  if (::close(fd.release()) != 0) return fail(last_error());

  std::expected<WriteOutcome, std::error_code> result = WriteOutcome::Written;
  if (existing == Existing::Keep) {
    result = rename_no_replace(tmp, target);
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    result = std::unexpected(last_error());
  }
  // A kept target is no error, but it leaves the temporary file behind just as a failed rename
  // does.
  if (!result || *result == WriteOutcome::TargetExists) ::unlink(tmp.c_str());
  if (flush && result && *result == WriteOutcome::Written) sync_folder(dir);
  return result;
}

std::expected<std::optional<std::string>, std::string> read_optional_text_file(
    const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  auto failed = [&](std::string_view error) {
    return std::unexpected(path->string() + " (" + std::string(error) + ")");
  };
  // A missing file stays nullopt while an empty one gives an empty string, so callers can tell
  // them apart.
  auto content = read_regular_file(*path);
  if (!content) return failed(content.error().message());
  if (*content && !utf8_valid(**content)) return failed("stream did not contain valid UTF-8");
  return std::move(*content);
}

}  // namespace hv::core
