#pragma once
// Clipboard messages of the session link ("RCB1" + one `ClipboardMessage` as compact
// JSON), the text rule every clipboard path applies (at most 64,000 characters, NUL
// characters removed), and the few operations through which the rest of the program
// touches the local clipboard.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "platform/clipboard.hpp"

namespace hv::desktop {

// Counted in characters (Unicode scalar values), not bytes.
inline constexpr std::size_t kMaxClipboardTextChars = 64'000;

enum class ClipboardError { Unavailable, PermissionDenied, TooLong, InvalidFrame };

// "pano erişilemedi", "pano izni yok", "metin çok uzun", "geçersiz pano çerçevesi".
std::string fmt_clipboard_error(ClipboardError error);

namespace clipboard_message {
// A text the receiver puts on its own clipboard.
struct Push {
  std::string text;
  bool operator==(const Push&) const = default;
};
// Asks the receiver to answer with a push of its clipboard's text.
struct Request {
  bool operator==(const Request&) const = default;
};
}  // namespace clipboard_message
using ClipboardMessage = std::variant<clipboard_message::Push, clipboard_message::Request>;

// The text rule: more than 64,000 characters (NUL characters counted) is `TooLong`;
// otherwise the text without its NUL characters, nothing else changed.
std::expected<std::string, ClipboardError> clean_clipboard_text(std::string_view text);

std::expected<core::Bytes, ClipboardError> encode_clipboard_frame(const ClipboardMessage& message);
// `InvalidFrame` for anything malformed; a well-formed push whose text breaks the text
// rule is `TooLong`. The object form (members in any order, unknown ones skipped) and
// the positional array form ["push", text] / ["request"] are read.
std::expected<ClipboardMessage, ClipboardError> decode_clipboard_frame(core::ByteView frame);

// ---- the local clipboard: one operation per call, nothing kept between calls

// The clipboard's text, cleaned; `Unavailable` when it holds none or cannot be read.
std::expected<std::string, ClipboardError> read_clipboard_text(platform::Clipboard& clipboard);
// The text rule first (the clipboard is left alone on `TooLong`), then the write.
std::expected<void, ClipboardError> set_clipboard_text(platform::Clipboard& clipboard,
                                                       std::string_view text);
// The copied files in clipboard order; empty when there are none or they cannot be read.
std::vector<std::filesystem::path> read_clipboard_files(platform::Clipboard& clipboard);
std::expected<void, ClipboardError> set_clipboard_files(
    platform::Clipboard& clipboard, std::span<const std::filesystem::path> paths);
// A number that moves with every change of the clipboard's content; none when unknown.
std::optional<std::uint32_t> clipboard_sequence_number(platform::Clipboard& clipboard);

}  // namespace hv::desktop
