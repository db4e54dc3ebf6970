#include "platform/layout_record.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>
#include <thread>

#include "core/file_io.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"

namespace hv::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordName = "layouts.json";
constexpr const char* kLockName = "lock";
constexpr std::chrono::milliseconds kLockRetry{10};
// Each entry's mark, new with each start that writes it: an entry found without its folders
// is dropped only while it is still the one found so, never one its copy wrote again since.
constexpr const char* kEntryMark = "entry";
constexpr std::size_t kEntryMarkBytes = 8;

struct Entry {
  Layout layout;
  std::string mark;
  bool operator==(const Entry&) const = default;
};

std::string new_entry_mark() {
  std::uint8_t bytes[kEntryMarkBytes];
  core::secure_random().fill(bytes);
  return core::hex_encode(bytes);
}

bool layout_value(std::string_view value) {
  return value.starts_with('/') && value.size() < PATH_MAX &&
         value.find('\0') == std::string_view::npos && core::utf8_valid(value);
}

std::vector<Entry> parse_record(const core::JsonValue& document) {
  std::vector<Entry> entries;
  for (const auto& item : document.items()) {
    if (entries.size() == kMaxRecordedLayouts) break;
    if (!item.is_object()) continue;
    Entry entry;
    for (std::string_view name : kLayoutVariables) {
      const core::JsonValue* value = item.find(name);
      if (value && value->is_string() && layout_value(value->text())) {
        entry.layout.emplace(name, value->text());
      }
    }
    if (const core::JsonValue* mark = item.find(kEntryMark);
        mark && mark->is_string() && mark->text().size() == 2 * kEntryMarkBytes) {
      entry.mark = mark->text();
    }
    if (!entry.layout.empty() &&
        std::ranges::find(entries, entry.layout, &Entry::layout) == entries.end()) {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// The record in the open folder; nothing when it is missing or cannot be read whole.
std::optional<std::vector<Entry>> read_record(int folder) {
  // Without waiting on a FIFO put in its place.
  core::UniqueFd file(
      ::openat(folder, kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::size_t>(st.st_size) > kMaxLayoutRecordBytes) {
    return std::nullopt;
  }
  std::string text(kMaxLayoutRecordBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxLayoutRecordBytes) return std::nullopt;
  text.resize(got);
  const auto document = core::parse_json(text, 4);
  if (!document || !document->is_array()) return std::nullopt;
  return parse_record(*document);
}

std::string record_text(const std::vector<Entry>& entries) {
  core::JsonValue list = core::JsonValue::array();
  for (const auto& entry : entries) {
    core::JsonValue item = core::JsonValue::object();
    for (const auto& [name, value] : entry.layout) item.set(name, core::JsonValue::string(value));
    item.set(kEntryMark, core::JsonValue::string(entry.mark));
    list.push(std::move(item));
  }
  return core::write_json(list);
}

}  // namespace

Layout layout_of(const EnvLookup& env) {
  Layout layout;
  for (std::string_view name : kLayoutVariables) {
    if (auto value = env(name); value && value->starts_with('/')) layout.emplace(name, *value);
  }
  return layout;
}

EnvLookup environment_of(Layout layout) {
  return [layout = std::move(layout)](std::string_view name) -> std::optional<std::string> {
    auto it = layout.find(name);
    if (it == layout.end()) return std::nullopt;
    return it->second;
  };
}

std::error_code record_layout(const fs::path& folder, const Layout& layout,
                              const std::function<bool(const Layout&)>& has_folders,
                              std::chrono::milliseconds lock_wait) {
  if (layout.empty() ||
      !std::ranges::all_of(layout, [](const auto& v) { return layout_value(v.second); })) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (auto ec = core::create_private_folders(folder)) return ec;
  auto dir = core::open_own_folder(folder);
  if (!dir) return dir.error();
  // Which layouts lost their folders is asked before the lock: a slow file system holds up
  // this start alone, never the others waiting for the lock.
  std::vector<Entry> gone;
  for (auto& recorded : read_record(dir->get()).value_or(std::vector<Entry>{})) {
    if (recorded.layout != layout && !has_folders(recorded.layout)) {
      gone.push_back(std::move(recorded));
    }
  }
  // Every start on the account writes here: one at a time, each from the last one's record.
  // A holder that does not let go (stopped, say) costs a start `lock_wait` at most.
  const auto give_up = std::chrono::steady_clock::now() + lock_wait;
  std::optional<core::UniqueFd> lock;
  while (true) {
    auto tried = core::try_lock_file(folder / kLockName);
    if (!tried) return tried.error();
    if (*tried) {
      lock = std::move(*tried);
      break;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      return std::make_error_code(std::errc::device_or_resource_busy);
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  // A copy that made its folders and wrote itself again meanwhile has a new entry, kept.
  std::vector<Entry> entries{{layout, new_entry_mark()}};
  for (auto& recorded : read_record(dir->get()).value_or(std::vector<Entry>{})) {
    if (recorded.layout != layout && std::ranges::find(gone, recorded) == gone.end()) {
      entries.push_back(std::move(recorded));
    }
  }
  // The start's own layout stays first; beyond the limits the oldest go.
  std::string text = record_text(entries);
  while (entries.size() > 1 &&
         (entries.size() > kMaxRecordedLayouts || text.size() > kMaxLayoutRecordBytes)) {
    entries.pop_back();
    text = record_text(entries);
  }
  // Lost only with a loss of power, which ends every copy too: each writes itself again at
  // its next start.
  auto written = core::write_file_atomically(folder / kRecordName, text, core::Existing::Replace,
                                             0600, core::Outlives::ProcessEnd);
  return written ? std::error_code{} : written.error();
}

std::vector<Layout> LayoutRecord::layouts() { return *read(); }

std::shared_ptr<const std::vector<Layout>> LayoutRecord::read() {
  const std::scoped_lock lock(mutex_);
  auto dir = core::open_own_folder(folder_);
  struct stat st {};
  if (!dir || ::fstatat(dir->get(), kRecordName, &st, AT_SYMLINK_NOFOLLOW) != 0) return known_;
  const Version now{st.st_dev, st.st_ino, st.st_size,
                    std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  if (now == read_) return known_;
  if (auto recorded = read_record(dir->get())) {
    std::vector<Layout> layouts;
    for (auto& entry : *recorded) layouts.push_back(std::move(entry.layout));
    known_ = std::make_shared<const std::vector<Layout>>(std::move(layouts));
    read_ = now;
  }
  return known_;
}

}  // namespace hv::platform
