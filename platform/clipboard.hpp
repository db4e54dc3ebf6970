#pragma once
// The desktop's clipboard, as text.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace hv::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts `text` (UTF-8) on the clipboard; the reason on failure.
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
  // The clipboard's text; empty when it holds none.
  virtual std::expected<std::string, std::string> text() = 0;
};

// A clipboard that lives inside this process: what the program puts there it reads
// back, and nothing reaches other programs. Stands in until the desktop's own
// clipboard is reached through the window toolkit.
std::unique_ptr<Clipboard> make_in_process_clipboard();

}  // namespace hv::platform
