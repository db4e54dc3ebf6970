/*
 * Keeps a checked package tied to its open descriptor while it is compared, put in place of the
 * program or started. The constructor records the file's device and inode, and is_at uses them to
 * tell whether a name still leads to the same file. replace_program changes the stored path, so a
 * later start uses the new place.
 */
#include "update/staged.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

namespace hv::update {

namespace {

// Must be called before any other call that can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Six random bytes give twelve hex digits.
std::string random_suffix() {
  std::array<std::uint8_t, 6> bytes{};
  core::secure_random().fill(bytes);
  return core::hex_encode(bytes);
}

}  // namespace

bool digest_matches(const std::array<std::uint8_t, 32>& digest, std::string_view expected) {
  return core::equal_ignoring_ascii_case(core::hex_encode(digest), core::utf8_trim(expected));
}

std::expected<void, UpdateError> ensure_private_folder(const std::filesystem::path& dir) {
  if (auto ec = core::create_private_folders(dir)) return std::unexpected(UpdateError::io(ec));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(UpdateError::io(last_error()));
  // lstat does not follow links, so a link fails the folder test even when it leads to a folder of
  // this user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(
        UpdateError::io(std::errc::permission_denied, dir.string() + ": özel bir klasör değil"));
  // 077 covers the rights of group and others: 0755 leaves 055 and is tightened to 0700, while
  // 0700 leaves 0 and is not touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(UpdateError::io(last_error()));
  return {};
}

// Reads the identity from `file_`, as the parameter has already been moved from. When fstat fails,
// both numbers stay 0.
VerifiedPackage::VerifiedPackage(UpdatePackage package, std::filesystem::path path,
                                 core::UniqueFd file)
    : package_(std::move(package)), path_(std::move(path)), file_(std::move(file)) {
  struct stat st {};
  if (::fstat(file_.get(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

bool VerifiedPackage::is_at(const std::filesystem::path& path) const {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device_ &&
         st.st_ino == inode_;
}

std::expected<void, UpdateError> VerifiedPackage::recheck() const {
  core::Sha256Stream digest;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so the check can be
    // repeated.
    const ssize_t n = ::pread(file_.get(), buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(UpdateError::io(last_error()));
    if (n == 0) break;
    digest.update({buffer.data(), static_cast<std::size_t>(n)});
    offset += n;
  }
  if (!digest_matches(digest.finish(), package_.sha256_hex))
    return std::unexpected(UpdateError::of(UpdateErrorKind::HashMismatch));
  return {};
}

std::expected<void, UpdateError> VerifiedPackage::replace_program(
    const std::filesystem::path& program) {
  if (::fchmod(file_.get(), 0755) != 0) return std::unexpected(UpdateError::io(last_error()));
  // A fresh name beside the program for a new link to this very file, then one rename.
  const auto folder = program.parent_path();
  // The link lies in the program's own folder, so the rename stays within one file system and can
  // be atomic.
  const std::filesystem::path link =
      folder / ("." + program.filename().string() + ".yeni-" + random_suffix());
  // AT_SYMLINK_FOLLOW goes through the /proc entry to the open file itself; without it the link
  // would be made to the entry. A hard link cannot cross file systems, so the staged file and the
  // program must share one.
  if (::linkat(AT_FDCWD, proc_fd_path(file_.get()).c_str(), AT_FDCWD, link.c_str(),
               AT_SYMLINK_FOLLOW) != 0)
    return std::unexpected(UpdateError::io(last_error()));
  if (::rename(link.c_str(), program.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const auto ec = last_error();
    ::unlink(link.c_str());
    return std::unexpected(UpdateError::io(ec));
  }
  // The staged name is no longer needed; the file now lives at the program's path.
  if (is_at(path_)) ::unlink(path_.c_str());
  path_ = program;
  return {};
}

std::expected<void, std::string> VerifiedPackage::start(
    const std::vector<std::string>& args) const {
  // The descriptor goes along with the path, so the start does not depend on what the name leads
  // to by now.
  return platform::start_detached_file({file_.get(), path_.string(), args, path_.parent_path()});
}

}  // namespace hv::update
