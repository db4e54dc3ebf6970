#pragma once
// The desktop's clipboard: its text, its list of copied files and a number that tells
// whether the content changed since it was last read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::platform {

// The reason `Clipboard::text` gives when the clipboard can be read and holds no text.
inline constexpr std::string_view kNoClipboardText = "no text on the clipboard";

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts `text` (UTF-8) on the clipboard; the reason on failure.
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
  // The clipboard's text (an empty text included); the reason when it holds no text (only
  // copied files, or nothing) or cannot be read.
  virtual std::expected<std::string, std::string> text() = 0;
  // The copied files, in the clipboard's order; empty when it holds none or cannot be read.
  virtual std::vector<std::filesystem::path> files() = 0;
  // Puts the paths on the clipboard as its copied files, in the given order. Paths that
  // do not exist are left out; when none is left the call fails.
  virtual std::expected<void, std::string> set_files(
      std::span<const std::filesystem::path> paths) = 0;
  // Moves on every change of the clipboard's content (this program's writes included);
  // none when the system cannot tell. Never 0.
  virtual std::optional<std::uint32_t> change_number() = 0;
};

// The paths of `paths` that exist, in order: what a file-list write keeps.
std::vector<std::filesystem::path> existing_paths(std::span<const std::filesystem::path> paths);

// A clipboard that lives inside this process: the text the program puts there it reads
// back, and nothing reaches other programs, so it takes no copied files. Serves where the
// desktop's clipboard cannot be reached (no display, or built without the window toolkit).
std::unique_ptr<Clipboard> make_in_process_clipboard();

}  // namespace hv::platform
