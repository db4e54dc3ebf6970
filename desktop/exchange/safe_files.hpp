#pragma once
// The file system as the transfer code meets it on this system: folders and files named
// by the peer opened without following any symbolic link and never inside the program's
// own folders, received files written under a temporary name and published under a
// name that overwrites nothing, and the free space of a folder.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file_io.hpp"
#include "desktop/exchange/private_folders.hpp"

namespace hv::desktop {

// Why a peer's path was refused: its text ("Bulunamadı.", "Erişim izni yok.", ...).
struct PathRefusal {
  std::string text;
};

enum class PathKind { Folder, File };

// Opens a path that the peer chose: absolute, without "." or ".." components or doubled
// separators, reached without following a symbolic link anywhere on the way, and not at
// or below any of the private folders (see PrivateFolders) as `private_folders` gives them
// when asked after the opening, nor a file that a link in one of them leads to then, or that
// stands where such a link ends. A folder is opened for enumeration, a file for reading; a file
// must be a regular one.
std::expected<core::UniqueFd, PathRefusal> open_peer_path(
    std::string_view path, PathKind kind, const ProgramFolderSource& private_folders);

// Opens `path` with `flags` (and O_CLOEXEC) if no component of it is a symbolic link; -1
// with errno otherwise (ELOOP or ENOTDIR for a link on the way, ENOENT where a component
// is missing before any link).
int open_without_links(const std::string& path, int flags);

// The peer's path without a trailing separator ("/" stays "/"); the text the checks and
// the listings use.
std::string peer_path_text(std::string_view path);

// Bytes a process without special rights may still write in the folder.
std::expected<std::uint64_t, std::error_code> free_space(int folder);

// Whether the folder holds an entry of this name (a dangling link counts).
bool name_taken(int folder, const std::string& name);

// A folder of this user's alone: made with mode 0700 when missing, opened without
// following a link, and refused ("Erişim izni yok.") unless it is a folder owned by this
// user that no one else may enter.
std::expected<core::UniqueFd, std::error_code> open_private_folder(
    const std::filesystem::path& path);
// The folder `name` inside `parent`, made (mode 0700) when missing and opened without
// following a link.
std::expected<core::UniqueFd, std::error_code> make_folder_at(int parent, const std::string& name);
// Removes `name` inside `parent` with everything below it, never following a link (a
// link is removed, not what it names). Failures are ignored.
void remove_tree_at(int parent, const std::string& name);
// Removes every folder inside `parent` last written more than `max_age_secs` before
// `now_unix_secs` (plain files stay). Failures are ignored.
void prune_old_folders(int parent, std::int64_t now_unix_secs, std::int64_t max_age_secs);

// A file's device and inode.
struct FileNode {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
// Removes the regular file `name` in `folder` (never a link or a folder); with `node`, only
// while the name still holds that very file, never one someone put there since. Failures
// are ignored.
void remove_file_at(int folder, const std::string& name, std::optional<FileNode> node);

// A received file under its temporary name in its destination folder: made new (never
// through a link), private, given its full length sparsely; deleted when dropped before
// it was published.
class PartialFile {
 public:
  static std::expected<PartialFile, std::error_code> create(core::UniqueFd folder,
                                                            std::string temp_name,
                                                            std::uint64_t size);
  PartialFile() = default;
  PartialFile(PartialFile&& other) noexcept
      : folder_(std::move(other.folder_)),
        file_(std::move(other.file_)),
        temp_name_(std::exchange(other.temp_name_, {})),
        written_back_(other.written_back_) {}
  PartialFile& operator=(PartialFile&& other) noexcept;
  ~PartialFile() { discard(); }

  std::error_code write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset);
  // Flushes the file and renames it to the first of `names` that is free, without ever
  // replacing an entry; the name taken.
  std::expected<std::string, std::error_code> publish(std::span<const std::string> names);
  // Deletes the unfinished file (when there is one and its name still holds it) and
  // closes it.
  void discard();
  bool open() const { return static_cast<bool>(file_); }

 private:
  core::UniqueFd folder_;
  core::UniqueFd file_;
  std::string temp_name_;
  std::uint64_t written_back_ = 0;  // writing back to disk has been started up to here
};

}  // namespace hv::desktop
