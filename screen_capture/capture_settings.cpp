#include "screen_capture/capture_settings.hpp"

namespace hv::screen_capture {
namespace {

constexpr std::string_view kResolutionNames[] = {"p720", "p1080", "automatic"};
constexpr std::string_view kFpsNames[] = {"f15", "f30", "f60", "automatic"};

}  // namespace

std::string_view capture_resolution_name(CaptureResolution r) {
  return kResolutionNames[static_cast<std::size_t>(r)];
}

std::string_view capture_fps_name(CaptureFps f) { return kFpsNames[static_cast<std::size_t>(f)]; }

std::string default_monitor_selector() { return "primary"; }

CaptureSettings default_capture_settings() { return CaptureSettings{}; }

core::JsonResult<void> read_json(const core::JsonValue& v, CaptureSettings& out) {
  return core::read_whole(out, [&](CaptureSettings& s) {
    auto resolution = [&](const core::JsonValue& value) {
      return core::read_variant(value, kResolutionNames, s.resolution);
    };
    auto fps = [&](const core::JsonValue& value) {
      return core::read_variant(value, kFpsNames, s.fps);
    };
    // The array form lists the five values in order; the last two may be left out.
    return core::ObjectReader(v, "struct CaptureSettings", 5)
        .custom("resolution", true, resolution)
        .custom("fps", true, fps)
        .required("quality", s.quality)
        .defaulted("scalePercent", s.scale_percent)
        .defaulted("monitor", s.monitor)
        .finish();
  });
}

core::JsonValue to_json(const CaptureSettings& s) {
  core::JsonValue v = core::JsonValue::object();
  v.set("resolution", core::JsonValue::string(capture_resolution_name(s.resolution)))
      .set("fps", core::JsonValue::string(capture_fps_name(s.fps)))
      .set("quality", core::JsonValue::number(s.quality))
      .set("scalePercent", core::JsonValue::number(s.scale_percent))
      .set("monitor", core::JsonValue::string(s.monitor));
  return v;
}

std::string capture_settings_to_json(const CaptureSettings& s) {
  return core::write_json(to_json(s));
}

core::JsonResult<CaptureSettings> parse_capture_settings(std::string_view text) {
  return core::parse_record<CaptureSettings>(text);
}

}  // namespace hv::screen_capture
