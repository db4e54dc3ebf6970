#pragma once
// The account's record of where the copies of the program keep their folders. Every start
// adds the variables that place its own folders, so that every other copy on the account
// knows them, whatever its own variables say. The record is one small file in a folder of
// the user's alone, written whole under a lock and read again only when it changed.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/known_folders.hpp"

namespace hv::platform {

// The variables that place a copy's folders, each with its value: an absolute path.
using Layout = std::map<std::string, std::string, std::less<>>;
inline constexpr std::array<std::string_view, 5> kLayoutVariables = {
    "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"};
// The record keeps the newest layouts in use, at most this many and this many bytes.
inline constexpr std::size_t kMaxRecordedLayouts = 64;
inline constexpr std::size_t kMaxLayoutRecordBytes = 256 * 1024;

// The layout variables of `env` that are set to an absolute path.
Layout layout_of(const EnvLookup& env);
// An environment holding `layout`'s variables alone.
EnvLookup environment_of(Layout layout);

// Puts `layout` first in the record in `folder` (made, mode 0700, when missing), followed
// by the layouts recorded before that are not the same, less those for which `has_folders`
// says no (asked before the lock is taken) whose entry no start wrote again since it was
// asked. Beyond the limits the oldest go. The record's lock
// is waited for `lock_wait` at most (then device_or_resource_busy). Refused when `folder`
// is not a folder of this user's that no one else may enter.
std::error_code record_layout(const std::filesystem::path& folder, const Layout& layout,
                              const std::function<bool(const Layout&)>& has_folders,
                              std::chrono::milliseconds lock_wait);

// The layouts recorded in a folder, for any number of threads.
class LayoutRecord {
 public:
  explicit LayoutRecord(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The recorded layouts, newest first. The record is read again only when it changed
  // since the last call; one that cannot be read (missing, too large, not JSON, in a
  // folder others may write) leaves the layouts read before. Entries that are no layout
  // are skipped.
  std::vector<Layout> layouts();
  // The same, shared: the very same list until the record changed.
  std::shared_ptr<const std::vector<Layout>> read();

 private:
  struct Version {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t modified_ns = 0;
    bool operator==(const Version&) const = default;
  };

  std::filesystem::path folder_;
  std::mutex mutex_;
  Version read_;
  std::shared_ptr<const std::vector<Layout>> known_ = std::make_shared<const std::vector<Layout>>();
};

}  // namespace hv::platform
