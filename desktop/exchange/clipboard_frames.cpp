/*
 * Turns clipboard messages into tagged JSON frames and back, and stands between the rest of the
 * program and the platform clipboard. Text is cleaned before it is quoted into a frame and again
 * after it is parsed out of one, so neither side relies on the other having done it. File lists
 * and the change number pass without that rule.
 */
#include "desktop/exchange/clipboard_frames.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/message_tags.hpp"
#include "core/utf8.hpp"

namespace hv::desktop {

namespace {

namespace cm = clipboard_message;
using core::JsonValue;

constexpr std::string_view kPushTag = "push";
constexpr std::string_view kRequestTag = "request";

std::expected<ClipboardMessage, ClipboardError> invalid() {
  return std::unexpected(ClipboardError::InvalidFrame);
}

std::expected<ClipboardMessage, ClipboardError> push_of(const JsonValue& text) {
  if (!text.is_string()) return invalid();
  auto cleaned = clean_clipboard_text(text.text());
  if (!cleaned) return std::unexpected(cleaned.error());
  return cm::Push{std::move(*cleaned)};
}

// Counting before find refuses a member that is absent or given twice, so the dereferences hold
// and no choice is made between duplicates: a second "type" or, in a push, a second "text" is
// InvalidFrame.
std::expected<ClipboardMessage, ClipboardError> read_object(const JsonValue& doc) {
  if (doc.count("type") != 1) return invalid();
  const JsonValue& tag = *doc.find("type");
  if (!tag.is_string()) return invalid();
  if (tag.text() == kRequestTag) return cm::Request{};
  if (tag.text() != kPushTag || doc.count("text") != 1) return invalid();
  return push_of(*doc.find("text"));
}

// Unlike the object form, the length must match exactly: ["request", 1] is InvalidFrame, where an
// extra member of an object is skipped.
std::expected<ClipboardMessage, ClipboardError> read_array(const JsonValue& doc) {
  const auto& items = doc.items();
  if (items.empty() || !items[0].is_string()) return invalid();
  if (items[0].text() == kRequestTag && items.size() == 1) return cm::Request{};
  if (items[0].text() == kPushTag && items.size() == 2) return push_of(items[1]);
  return invalid();
}

}  // namespace

std::string fmt_clipboard_error(ClipboardError error) {
  switch (error) {
    case ClipboardError::Unavailable:
      return "pano erişilemedi";
    case ClipboardError::PermissionDenied:
      return "pano izni yok";
    case ClipboardError::TooLong:
      return "metin çok uzun";
    case ClipboardError::InvalidFrame:
      return "geçersiz pano çerçevesi";
  }
  return "pano erişilemedi";
}

std::expected<std::string, ClipboardError> clean_clipboard_text(std::string_view text) {
  // The count is taken before the NULs go, so 64,000 letters plus one NUL is TooLong although the
  // rest would fit.
  if (core::utf8_count(text) > kMaxClipboardTextChars) {
    return std::unexpected(ClipboardError::TooLong);
  }
  std::string out(text);
  std::erase(out, '\0');
  return out;
}

std::expected<core::Bytes, ClipboardError> encode_clipboard_frame(const ClipboardMessage& message) {
  std::string doc;
  if (const auto* push = std::get_if<cm::Push>(&message)) {
    auto text = clean_clipboard_text(push->text);
    if (!text) return std::unexpected(text.error());
    doc = R"({"type":"push","text":)" + core::json_quote(*text) + "}";
  } else {
    doc = R"({"type":"request"})";
  }
  core::ByteWriter w(4 + doc.size());
  w.tag(core::tags::kClipboard).text(doc);
  return w.take();
}

std::expected<ClipboardMessage, ClipboardError> decode_clipboard_frame(core::ByteView frame) {
  // A bare tag is refused here, and the size test also keeps subspan(4) within the frame.
  if (frame.size() <= 4 || !core::starts_with_tag(frame, core::tags::kClipboard)) return invalid();
  auto doc = core::parse_json(core::as_text(frame.subspan(4)));
  if (!doc) return invalid();
  if (doc->is_object()) return read_object(*doc);
  if (doc->is_array()) return read_array(*doc);
  return invalid();
}

std::expected<std::string, ClipboardError> read_clipboard_text(platform::Clipboard& clipboard) {
  auto text = clipboard.text();
  // An empty clipboard and an unreadable one look the same to callers; text_for_peer asks the
  // platform itself because it must tell them apart.
  if (!text) return std::unexpected(ClipboardError::Unavailable);
  return clean_clipboard_text(*text);
}

std::expected<void, ClipboardError> set_clipboard_text(platform::Clipboard& clipboard,
                                                       std::string_view text) {
  auto cleaned = clean_clipboard_text(text);
  if (!cleaned) return std::unexpected(cleaned.error());
  if (!clipboard.set_text(*cleaned)) return std::unexpected(ClipboardError::Unavailable);
  return {};
}

std::vector<std::filesystem::path> read_clipboard_files(platform::Clipboard& clipboard) {
  return clipboard.files();
}

std::expected<void, ClipboardError> set_clipboard_files(
    platform::Clipboard& clipboard, std::span<const std::filesystem::path> paths) {
  if (!clipboard.set_files(paths)) return std::unexpected(ClipboardError::Unavailable);
  return {};
}

std::optional<std::uint32_t> clipboard_sequence_number(platform::Clipboard& clipboard) {
  auto number = clipboard.change_number();
  // Kept as a value, zero would equal itself at the next poll and pass for an unchanged clipboard;
  // none makes the watcher compare contents instead.
  if (number && *number == 0) return std::nullopt;
  return number;
}

}  // namespace hv::desktop
