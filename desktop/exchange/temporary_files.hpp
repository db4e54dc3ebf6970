#pragma once
// Received files stand under a temporary name until their digest matched, and while
// they do they are named in a small record in the data folder. A run that ends without
// removing them (killed, crashed) leaves that record behind, and the next start removes
// what it names, but only a file that is still the one recorded: a temporary name of
// ours, a regular file (no link) in the same folder (same device and inode), itself on
// the same device and inode when those were recorded. Nothing else is ever removed.
// Only the process that holds the lock file beside the record keeps the record and
// removes what it names: another copy of the program on the same data folder (whatever
// its runtime folder, and so its single-instance claim) would take the running copy's
// files for leftovers. A copy that finds the lock held records nothing, and tries again
// at each later file, so that a start that overlapped a quitting copy takes the record
// over once that copy ended.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/file_io.hpp"

namespace hv::desktop {

// More than are ever received at once; a file beyond it goes unrecorded.
inline constexpr std::size_t kMaxRecordedTemporaryFiles = 64;

// ".velmarot-<uuid>.part", and whether a name has that form.
std::string new_temporary_file_name();
bool is_temporary_file_name(std::string_view name);

struct RecordedFile {
  std::string folder;  // the folder's real path when the file was made
  std::uint64_t folder_device = 0;
  std::uint64_t folder_inode = 0;
  std::string name;
  // Both 0 until the file was made.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Removes each named file that is still ours (see above); failures are ignored.
void remove_recorded_files(std::span<const RecordedFile> files);

class TemporaryFiles : public std::enable_shared_from_this<TemporaryFiles> {
 public:
  // The record of the data folder `data_dir`, taken over (see above) when its lock is free.
  static std::shared_ptr<TemporaryFiles> start(std::filesystem::path data_dir);

  // One file named in the record until this goes.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept
        : owner_(std::move(other.owner_)), key_(std::exchange(other.key_, 0)) {}
    Entry& operator=(Entry&& other) noexcept;
    ~Entry() { forget(); }
    // The file is made now, as the recorded name in `folder`: its device and inode are
    // recorded too (written with the record's next write).
    void made(int folder);

   private:
    friend class TemporaryFiles;
    Entry(std::shared_ptr<TemporaryFiles> owner, std::uint64_t key)
        : owner_(std::move(owner)), key_(key) {}
    void forget();

    std::shared_ptr<TemporaryFiles> owner_;
    std::uint64_t key_ = 0;
  };

  // Records `name` in the open `folder` before the file is made there, so that no moment
  // passes in which it stands unrecorded. An empty entry when this process does not keep
  // the record, when it is full or when the folder's path cannot be told.
  Entry note(int folder, std::string name);

  // The record is written when a file is about to be made (with what changed since the
  // last write: files made and files gone) and when the last file went. A file gone
  // stays named until then, which is harmless: only a file still ours is ever removed.

  explicit TemporaryFiles(std::filesystem::path data_dir);

 private:
  // With `mutex_` held: whether this process keeps the record (false while another
  // process holds its lock). When the lock is free it is taken now, and what the record
  // names and is still ours is removed.
  std::expected<bool, std::error_code> keeps_record();
  void save();  // with `mutex_` held; a failure is logged once until a write succeeds

  std::filesystem::path path_;
  std::filesystem::path lock_path_;
  std::mutex mutex_;
  core::UniqueFd lock_;  // held for this object's life once taken
  std::map<std::uint64_t, RecordedFile> files_;
  std::uint64_t next_key_ = 1;
  bool write_failing_ = false;
};

}  // namespace hv::desktop
