#pragma once
// The desktop's native dialogs for choosing one file or one folder. A call waits until
// the user has chosen; none when the user cancelled or the dialog could not be shown.
#include <filesystem>
#include <optional>

namespace hv::platform {

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // An existing file to open; no title, filter or starting folder.
  virtual std::optional<std::filesystem::path> pick_file() = 0;
  // An existing folder.
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
};

}  // namespace hv::platform
