/*
 * Keeps a JSON list of the files being received, so that a later run can tidy up after one that
 * ended abruptly. `note` adds a file under `mutex_` and writes the list before the file exists,
 * `made` adds the file's device and inode in memory, and dropping the entry takes the file off
 * again. The object that gets the lock file, at `start` or at a later `note`, first reads the list
 * left behind and removes what still matches. A failure to lock or write ends in an empty entry or
 * a logged warning, not in an error for the caller.
 */
#include "desktop/exchange/temporary_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "desktop/exchange/file_frames.hpp"
#include "desktop/exchange/safe_files.hpp"

namespace hv::desktop {

namespace {

constexpr std::string_view kPrefix = ".velmarot-";
constexpr std::string_view kSuffix = ".part";

// One table both reads and writes the record, so these keys are the format that the next start has
// to understand.
constexpr core::JsonFields kRecordedFileFields{
    core::field("folder", &RecordedFile::folder),
    core::field("folderDevice", &RecordedFile::folder_device),
    core::field("folderInode", &RecordedFile::folder_inode),
    core::field("name", &RecordedFile::name),
    core::field("device", &RecordedFile::device),
    core::field("inode", &RecordedFile::inode)};

// The lower-case hyphenated form that `new_transfer_id` writes, and nothing else.
bool is_id_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Groups of 8, 4, 4, 4 and 12 digits with a hyphen between them make 36 characters, which puts
    // the hyphens at 8, 13, 18 and 23.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The files a record names, the first `kMaxRecordedTemporaryFiles` of them; none when
// it cannot be read.
std::vector<RecordedFile> read_record(const std::filesystem::path& path) {
  auto text = core::read_regular_file(path, core::Links::Refuse);
  if (!text || !*text) return {};
  auto document = core::parse_json(**text);
  if (!document || !document->is_array()) return {};
  std::vector<RecordedFile> files;
  for (const auto& item : document->items()) {
    // Counts the files read, not the items seen: an item that does not read as a file is skipped
    // and uses up no place.
    if (files.size() == kMaxRecordedTemporaryFiles) break;
    RecordedFile file;
    if (kRecordedFileFields.read(item, file, "struct RecordedFile"))
      files.push_back(std::move(file));
  }
  return files;
}

bool same_node(const struct stat& st, std::uint64_t device, std::uint64_t inode) {
  return static_cast<std::uint64_t>(st.st_dev) == device &&
         static_cast<std::uint64_t>(st.st_ino) == inode;
}

// The record is text from disk, so its values are checked before anything is removed. The form of
// the name leaves no room for a slash, and the folder must be absolute, so that the working
// directory plays no part.
void remove_if_ours(const RecordedFile& file) {
  if (!is_temporary_file_name(file.name) || !file.folder.starts_with('/')) return;
  core::UniqueFd folder(
      ::open(file.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The path may lead to another folder by now. The opened folder itself is compared, and the
  // removal goes through the same descriptor, so a later change of the path does not matter.
  if (!folder || ::fstat(folder.get(), &st) != 0 ||
      !same_node(st, file.folder_device, file.folder_inode)) {
    return;
  }
  // Both still 0 means that no write of the record followed `made`. The file is then removed by
  // its name alone, within the folder that matched.
  const bool made = file.device != 0 || file.inode != 0;
  remove_file_at(folder.get(), file.name,
                 made ? std::optional(FileNode{file.device, file.inode}) : std::nullopt);
}

// The path the open folder has now; empty when it cannot be told.
std::string folder_path(int folder) {
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // `readlink` cuts a long path without an error, so a result that fills all 4096 bytes may be
  // incomplete and counts as unknown; 4095 bytes are still accepted.
  if (n <= 0 || static_cast<std::size_t>(n) == buffer.size() || buffer[0] != '/') return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::string new_temporary_file_name() {
  return std::string(kPrefix) + new_transfer_id() + std::string(kSuffix);
}

bool is_temporary_file_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  return is_id_text(name);
}

void remove_recorded_files(std::span<const RecordedFile> files) {
  for (const auto& file : files) remove_if_ours(file);
}

TemporaryFiles::TemporaryFiles(std::filesystem::path data_dir)
    : path_(data_dir / "partial-files.json"), lock_path_(data_dir / "partial-files.lock") {}

std::shared_ptr<TemporaryFiles> TemporaryFiles::start(std::filesystem::path data_dir) {
  auto record = std::make_shared<TemporaryFiles>(std::move(data_dir));
  std::lock_guard lock(record->mutex_);
  const auto kept = record->keeps_record();
  // Neither outcome stops the start, since `note` asks again for each file.
  if (!kept) {
    core::log_warn("hv_desktop::files",
                   "temporary files are not recorded: the lock of their record cannot be taken",
                   {{"lock", record->lock_path_.string()}, {"error", kept.error().message()}});
  } else if (!*kept) {
    core::log_warn("hv_desktop::files",
                   "temporary files are not recorded while another copy of the program uses "
                   "this data folder",
                   {{"lock", record->lock_path_.string()}});
  }
  return record;
}

std::expected<bool, std::error_code> TemporaryFiles::keeps_record() {
  // Ends here once the lock is held, so the clean-up runs once, before this object has noted files
  // of its own. Run later, it would take those for leftovers.
  if (lock_) return true;
  auto taken = core::try_lock_file(lock_path_);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return false;
  lock_ = std::move(**taken);
  const auto left = read_record(path_);
  if (!left.empty()) {
    remove_recorded_files(left);
    // `files_` is still empty, because `note` adds to it only after this function returned true.
    // The old list is thus replaced by an empty one.
    save();
  }
  return true;
}

TemporaryFiles::Entry TemporaryFiles::note(int folder, std::string name) {
  struct stat st {};
  std::string path = folder_path(folder);
  if (path.empty() || ::fstat(folder, &st) != 0) return {};
  std::lock_guard lock(mutex_);
  // An error in taking the lock counts the same as a lock held elsewhere: the file goes
  // unrecorded.
  if (!keeps_record().value_or(false) || files_.size() >= kMaxRecordedTemporaryFiles) return {};
  const std::uint64_t key = next_key_++;
  files_[key] = RecordedFile{std::move(path), static_cast<std::uint64_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino), std::move(name)};
  // A failed write does not undo the entry; the file stays in `files_` and goes out with the next
  // write.
  save();
  return Entry(shared_from_this(), key);
}

void TemporaryFiles::save() {
  core::JsonValue list = core::JsonValue::array();
  for (const auto& [key, file] : files_) list.push(kRecordedFileFields.write(file));
  // Meant for a process that is killed, not for a power loss: nothing is flushed, and a
  // record lost that way only leaves its files behind.
  auto written = core::write_file_atomically(path_, core::write_json(list), core::Existing::Replace,
                                             0600, core::Outlives::ProcessEnd);
  if (written) {
    write_failing_ = false;
    return;
  }
  // `exchange` gives the earlier value, so only the first failure of a row is logged: fail, fail,
  // success, fail makes two warnings.
  if (std::exchange(write_failing_, true)) return;
  core::log_warn("hv_desktop::files", "record of temporary files could not be written",
                 {{"path", path_.string()}, {"error", written.error().message()}});
}

TemporaryFiles::Entry& TemporaryFiles::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    // The file held so far is taken off first. Without this its key would be lost and it would
    // occupy one of the 64 places for the rest of the owner's life.
    forget();
    owner_ = std::move(other.owner_);
    key_ = std::exchange(other.key_, 0);
  }
  return *this;
}

void TemporaryFiles::Entry::made(int folder) {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  auto it = owner_->files_.find(key_);
  struct stat st {};
  // A link under the name is not followed, so the node noted is that of the entry itself. On
  // failure both numbers stay 0.
  if (it == owner_->files_.end() ||
      ::fstatat(folder, it->second.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  it->second.device = static_cast<std::uint64_t>(st.st_dev);
  it->second.inode = static_cast<std::uint64_t>(st.st_ino);
}

void TemporaryFiles::Entry::forget() {
  // Held here so that the record outlives its lock below, also when this was its last user.
  const auto owner = std::move(owner_);
  // The move above left `owner_` empty, so a second call, such as the destructor's after an
  // assignment, does nothing.
  if (!owner) return;
  std::lock_guard lock(owner->mutex_);
  owner->files_.erase(key_);
  // Of two files noted, the first to go costs no write and the second writes an empty list.
  if (owner->files_.empty()) owner->save();
}

}  // namespace hv::desktop
