/*
 * Turns a monitor selector into a desktop rectangle and carries the monitor list as a tagged JSON
 * message. For a capture, selected_monitor_rect lists the screen's monitors, lets
 * effective_monitor_selector replace an unusable choice with the default, and resolves the result
 * to a rectangle. The message half is independent of that path: one field table per type drives
 * the JSON, and decoding checks the tag, then the syntax, then the fields.
 */
#include "screen_capture/monitors.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/json.hpp"
#include "core/message_tags.hpp"
#include "core/text_frame.hpp"
#include "core/utf8.hpp"
#include "screen_capture/capture_settings.hpp"

namespace hv::screen_capture {

namespace {

CaptureRect rect_of(const MonitorInfo& m) {
  // Sizes are unsigned in MonitorInfo but signed in CaptureRect; without the clamp a huge width
  // would turn negative in the cast, and a zero would give an empty rectangle.
  constexpr std::uint32_t kMax = std::numeric_limits<std::int32_t>::max();
  return {m.left, m.top, static_cast<std::int32_t>(std::clamp<std::uint32_t>(m.width, 1, kMax)),
          static_cast<std::int32_t>(std::clamp<std::uint32_t>(m.height, 1, kMax))};
}

// Accepts decimal digits after at most one plus sign, and the whole text must match: "+1" and "01"
// give 1, while "+", "-1" and "1a" give nothing.
std::optional<std::uint32_t> parse_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit value cannot wrap however long the text is.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<CaptureRect> resolve_monitor_selector(std::span<const MonitorInfo> monitors,
                                                    std::string_view selector) {
  if (monitors.empty()) return std::nullopt;
  std::string s(core::utf8_trim(selector));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s.empty() || s == "primary") {
    auto it = std::find_if(monitors.begin(), monitors.end(),
                           [](const MonitorInfo& m) { return m.primary; });
    // When no monitor is flagged primary, the first one stands in, so this selector always
    // resolves on a non-empty list.
    return rect_of(it != monitors.end() ? *it : monitors.front());
  }
  if (s == "all") {
    // Builds the bounding box of all monitors in 64 bits, because left + width can exceed 32 bits.
    // A 1920×1080 monitor at (0, 0) and a 1280×1024 one at (-1280, 0) give left -1280, top 0,
    // width 3200, height 1080.
    std::int64_t left = std::numeric_limits<std::int64_t>::max(), top = left;
    std::int64_t right = std::numeric_limits<std::int64_t>::min(), bottom = right;
    for (const auto& m : monitors) {
      left = std::min<std::int64_t>(left, m.left);
      top = std::min<std::int64_t>(top, m.top);
      right = std::max<std::int64_t>(right, static_cast<std::int64_t>(m.left) + m.width);
      bottom = std::max<std::int64_t>(bottom, static_cast<std::int64_t>(m.top) + m.height);
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    return CaptureRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                       static_cast<std::int32_t>(std::clamp<std::int64_t>(right - left, 1, kMax)),
                       static_cast<std::int32_t>(std::clamp<std::int64_t>(bottom - top, 1, kMax))};
  }
  auto index = parse_index(s);
  if (!index) return std::nullopt;
  // Matches the index field, not the position, so the list may be in any order or have gaps.
  for (const auto& m : monitors) {
    if (m.index == *index) return rect_of(m);
  }
  return std::nullopt;
}

std::expected<std::vector<MonitorInfo>, CaptureError> list_monitors(platform::Screen& screen) {
  auto listed = screen.monitors();
  if (!listed)
    return std::unexpected(CaptureError{CaptureError::Kind::NoScreenSize, listed.error()});
  if (listed->empty()) return std::unexpected(CaptureError{CaptureError::Kind::NoScreenSize, {}});
  std::vector<MonitorInfo> out;
  out.reserve(listed->size());
  for (const auto& m : *listed) {
    // out.size() is read before the push, so it numbers the entries 0, 1, 2 and so on. Zero sizes
    // are raised to 1.
    out.push_back({static_cast<std::uint32_t>(out.size()), std::max(m.area.width, 1u),
                   std::max(m.area.height, 1u), m.area.left, m.area.top, m.primary});
  }
  return out;
}

std::string effective_monitor_selector(std::span<const MonitorInfo> monitors,
                                       std::string_view selector) {
  // The length limit applies to the text before trimming and is tested first, so an overlong
  // selector is never copied or parsed. An accepted selector is returned as given, with its spaces
  // and case.
  if (selector.size() <= kMaxSelectorBytes && resolve_monitor_selector(monitors, selector)) {
    return std::string(selector);
  }
  return default_monitor_selector();
}

std::expected<CaptureRect, CaptureError> selected_monitor_rect(platform::Screen& screen,
                                                               std::string_view selector) {
  auto monitors = list_monitors(screen);
  if (!monitors) return std::unexpected(monitors.error());
  // The list is not empty here and an accepted selector has already resolved once, so
  // MonitorNotFound is left for a default that matches nothing.
  auto rect = resolve_monitor_selector(*monitors, effective_monitor_selector(*monitors, selector));
  if (!rect) return std::unexpected(CaptureError{CaptureError::Kind::MonitorNotFound, {}});
  return *rect;
}

platform::ScreenArea screen_area(const CaptureRect& rect) {
  // Raising to 1 before the cast keeps a negative size from becoming a huge unsigned one.
  return {rect.left, rect.top, static_cast<std::uint32_t>(std::max(rect.width, 1)),
          static_cast<std::uint32_t>(std::max(rect.height, 1))};
}

// ---------------------------------------------------------------- HVMN

namespace {

using core::JsonError;
using core::JsonResult;
using core::JsonValue;

// Used for both reading and writing. The array form carries no names, so the order of these
// entries is part of the message format.
constexpr core::JsonFields kMonitorInfoFields{
    core::field("index", &MonitorInfo::index),   core::field("width", &MonitorInfo::width),
    core::field("height", &MonitorInfo::height), core::field("left", &MonitorInfo::left),
    core::field("top", &MonitorInfo::top),       core::field("primary", &MonitorInfo::primary)};

}  // namespace

core::JsonResult<void> read_json(const core::JsonValue& v, MonitorInfo& out) {
  return kMonitorInfoFields.read(v, out, "struct MonitorInfo", core::JsonShape::ObjectOrArray);
}

core::JsonValue to_json(const MonitorInfo& monitor) { return kMonitorInfoFields.write(monitor); }

namespace {

// The list is refused before any item is read when it is longer than the limit.
JsonResult<void> read_monitors(const JsonValue& v, std::vector<MonitorInfo>& out) {
  if (v.items().size() > kMaxMonitors) {
    return std::unexpected(JsonError{"too many monitors: " + std::to_string(v.items().size())});
  }
  return core::read_json(v, out);
}

// read_by routes the list through read_monitors, which is what applies the count limit when
// decoding.
constexpr core::JsonFields kMonitorListFields{
    core::field("monitors", &MonitorListMessage::monitors).read_by(read_monitors),
    core::field("selected", &MonitorListMessage::selected)};

}  // namespace

core::JsonValue to_json(const MonitorListMessage& message) {
  return kMonitorListFields.write(message);
}

std::vector<std::uint8_t> encode_monitor_list_frame(const MonitorListMessage& message) {
  return core::encode_text_frame(core::tags::kMonitorList, core::write_json(to_json(message)));
}

std::expected<MonitorListMessage, std::string> decode_monitor_list_frame(
    std::span<const std::uint8_t> message) {
  auto body = core::text_frame_body(message, core::tags::kMonitorList);
  // A wrong tag and an empty body give the same error; later failures pass on the text of the JSON
  // reader. The selected text is not checked against the list.
  if (!body || body->empty()) return std::unexpected(kNotMonitorList);
  auto v = core::parse_json(*body);
  if (!v) return std::unexpected(v.error().text);
  MonitorListMessage out;
  auto r =
      kMonitorListFields.read(*v, out, "struct MonitorListMessage", core::JsonShape::ObjectOrArray);
  if (!r) return std::unexpected(r.error().text);
  return out;
}

}  // namespace hv::screen_capture
