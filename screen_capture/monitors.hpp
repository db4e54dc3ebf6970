#pragma once
// The host's monitors, the monitor selector ("primary", "all" or an index) and the HVMN
// message that carries the monitor list to the operator.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/screen.hpp"
#include "screen_capture/capture_error.hpp"

namespace hv::screen_capture {

struct MonitorInfo {
  std::uint32_t index = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::int32_t left = 0;
  std::int32_t top = 0;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

struct MonitorListMessage {
  std::vector<MonitorInfo> monitors;
  std::string selected;
  bool operator==(const MonitorListMessage&) const = default;
};

struct CaptureRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 1;
  std::int32_t height = 1;
  bool operator==(const CaptureRect&) const = default;
};

// A received list longer than this is refused.
inline constexpr std::size_t kMaxMonitors = 64;
inline constexpr const char* kNotMonitorList = "monitör listesi değil";

// Trimmed and case-insensitive: "" or "primary", "all", or a decimal index ("+1", "01").
std::optional<CaptureRect> resolve_monitor_selector(std::span<const MonitorInfo> monitors,
                                                    std::string_view selector);

// A selector longer than this names no monitor.
inline constexpr std::size_t kMaxSelectorBytes = 16;

// The screen's monitors in its order, indexed from 0; `NoScreenSize` when they cannot be
// listed or there are none.
std::expected<std::vector<MonitorInfo>, CaptureError> list_monitors(platform::Screen& screen);

// The selector in force: the given one when it names a monitor, else "primary", so that
// a peer's bad choice shows the primary monitor instead of failing every frame.
std::string effective_monitor_selector(std::span<const MonitorInfo> monitors,
                                       std::string_view selector);

// The rectangle of the selector in force; `NoScreenSize` without monitors.
std::expected<CaptureRect, CaptureError> selected_monitor_rect(platform::Screen& screen,
                                                               std::string_view selector);

platform::ScreenArea screen_area(const CaptureRect& rect);

// The JSON body of an HVMN message; the same object is the `remote-monitors` payload.
// Also read from an array of the six values in declared order.
core::JsonResult<void> read_json(const core::JsonValue& v, MonitorInfo& out);
core::JsonValue to_json(const MonitorInfo& monitor);
core::JsonValue to_json(const MonitorListMessage& message);
std::vector<std::uint8_t> encode_monitor_list_frame(const MonitorListMessage& message);
std::expected<MonitorListMessage, std::string> decode_monitor_list_frame(
    std::span<const std::uint8_t> message);

}  // namespace hv::screen_capture
