#pragma once
// What the operator asks of the host's screen stream (`HVS1` body) and its JSON form.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace hv::screen_capture {

enum class CaptureResolution : std::uint8_t { P720, P1080, Automatic };
enum class CaptureFps : std::uint8_t { F15, F30, F60, Automatic };

// Wire spellings: "p720", "p1080", "automatic"; "f15", "f30", "f60", "automatic".
std::string_view capture_resolution_name(CaptureResolution r);
std::string_view capture_fps_name(CaptureFps f);

// The monitor selector used when none was chosen: "primary".
std::string default_monitor_selector();

struct CaptureSettings {
  CaptureResolution resolution = CaptureResolution::Automatic;
  CaptureFps fps = CaptureFps::Automatic;
  std::uint8_t quality = 70;
  std::uint8_t scale_percent = 100;
  std::string monitor = default_monitor_selector();

  bool operator==(const CaptureSettings&) const = default;
};

// automatic / automatic / 70 / 100 / "primary".
CaptureSettings default_capture_settings();

// The wire spellings above; another string is an "unknown variant".
core::JsonResult<void> read_json(const core::JsonValue& v, CaptureResolution& out);
core::JsonResult<void> read_json(const core::JsonValue& v, CaptureFps& out);
core::JsonValue to_json(CaptureResolution r);
core::JsonValue to_json(CaptureFps f);

// Reads an object; `resolution`, `fps` and `quality` are required, `scalePercent`
// defaults to 100 and `monitor` to "primary".
core::JsonResult<void> read_json(const core::JsonValue& v, CaptureSettings& out);
core::JsonValue to_json(const CaptureSettings& s);

// Compact JSON text, keys resolution, fps, quality, scalePercent, monitor.
std::string capture_settings_to_json(const CaptureSettings& s);
// The body of an `HVS1` message (everything after the magic).
core::JsonResult<CaptureSettings> parse_capture_settings(std::string_view text);

}  // namespace hv::screen_capture
