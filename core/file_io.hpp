#pragma once
// Small POSIX file helpers shared by the loaders and the data-file writers: an owned
// descriptor, whole-file reading of regular files, private folder creation and
// writing by temporary file plus rename.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace hv::core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, retrying after interruptions and short writes.
std::error_code write_all(int fd, std::string_view bytes);

// Opens `path` for appending: created with mode 0600 when missing, and refused when its
// name is a symbolic link, so that a planted link cannot redirect the writes elsewhere.
std::expected<UniqueFd, std::error_code> open_private_append(const std::filesystem::path& path);

// Opens the file at `path` (created with mode 0600 when missing, refused when its name is
// a symbolic link) and locks it with flock without waiting; the lock lasts while the
// descriptor stays open. nullopt when another open descriptor of the file holds it, in
// this process or any other.
std::expected<std::optional<UniqueFd>, std::error_code> try_lock_file(
    const std::filesystem::path& path);

enum class Links { Follow, Refuse };

// The whole content of the regular file at `path`. nullopt when nothing is there, when
// a parent is no folder, when it is no regular file (a folder, a FIFO, ...), and with
// `Links::Refuse` when the last component is a symbolic link. Other failures are errors.
std::expected<std::optional<std::string>, std::error_code> read_regular_file(
    const std::filesystem::path& path, Links links = Links::Follow);

// Creates `dir` and every missing parent; folders made here get mode 0700. A folder
// that exists (or a link to one) is fine; anything else in the way is ENOTDIR.
std::error_code create_private_folders(const std::filesystem::path& dir);

// The folder at `path`, opened without following a link, when it is this user's and no one
// else may enter it (what it holds was put there by this user alone); permission_denied
// when it belongs to someone else or others may enter it.
std::expected<UniqueFd, std::error_code> open_own_folder(const std::filesystem::path& path);

enum class Existing { Replace, Keep };
enum class WriteOutcome { Written, TargetExists };
// What a written file must outlive: a loss of power (the file is flushed to disk before
// the rename and its folder after it), or only the end of the process however it ends
// (nothing is flushed; the rename alone makes the change whole).
enum class Outlives { PowerLoss, ProcessEnd };

// Writes `bytes` to a new temporary file beside `target` (never following a link) and
// renames it into place. With `Existing::Keep` an entry already at `target` (of any
// type, a dangling link included) is left alone and the result is `TargetExists`. The
// temporary file is removed on every failure.
std::expected<WriteOutcome, std::error_code> write_file_atomically(
    const std::filesystem::path& target, std::string_view bytes, Existing existing,
    mode_t mode = 0600, Outlives outlives = Outlives::PowerLoss);

// Moves `from` to `to` unless something already stands at `to` (then `TargetExists`
// and `from` stays); never replaces an entry, even when two processes race for it.
std::expected<WriteOutcome, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                               const std::filesystem::path& to);

// The text of a user's settings file: nullopt without a path, or when the path names
// nothing or no regular file (links followed). A file that cannot be read or is not
// valid UTF-8 gives the error text "{path} ({system error})".
std::expected<std::optional<std::string>, std::string> read_optional_text_file(
    const std::optional<std::filesystem::path>& path);

}  // namespace hv::core
