/*
 * Turns capture settings into JSON and back. The two enums travel as strings from one name table
 * each, which serves both reading and writing, so the directions cannot drift apart. The whole
 * record likewise goes through a single field list, used by read_json and to_json, and the text
 * functions at the end wrap these for complete messages.
 */
#include "screen_capture/capture_settings.hpp"

namespace hv::screen_capture {
namespace {

// Indexed by the enum's numeric value, so the order must follow the enumerators: P1080 is 1 and
// gives "p1080". A new enumerator needs its name at the same place.
constexpr std::string_view kResolutionNames[] = {"p720", "p1080", "automatic"};
constexpr std::string_view kFpsNames[] = {"f15", "f30", "f60", "automatic"};

}  // namespace

std::string_view capture_resolution_name(CaptureResolution r) {
  return kResolutionNames[static_cast<std::size_t>(r)];
}

std::string_view capture_fps_name(CaptureFps f) { return kFpsNames[static_cast<std::size_t>(f)]; }

std::string default_monitor_selector() { return "primary"; }

CaptureSettings default_capture_settings() { return CaptureSettings{}; }

core::JsonResult<void> read_json(const core::JsonValue& v, CaptureResolution& out) {
  return core::read_variant(v, kResolutionNames, out);
}

core::JsonResult<void> read_json(const core::JsonValue& v, CaptureFps& out) {
  return core::read_variant(v, kFpsNames, out);
}

core::JsonValue to_json(CaptureResolution r) {
  return core::JsonValue::string(capture_resolution_name(r));
}

core::JsonValue to_json(CaptureFps f) { return core::JsonValue::string(capture_fps_name(f)); }

namespace {

// The order matters beyond looks: the array form is read by position, so moving an entry would put
// a peer's values into the wrong members.
constexpr core::JsonFields kCaptureSettingsFields{
    core::field("resolution", &CaptureSettings::resolution),
    core::field("fps", &CaptureSettings::fps), core::field("quality", &CaptureSettings::quality),
    core::defaulted_field("scalePercent", &CaptureSettings::scale_percent),
    core::defaulted_field("monitor", &CaptureSettings::monitor)};

}  // namespace

// The array form lists the five values in order; the last two may be left out.
core::JsonResult<void> read_json(const core::JsonValue& v, CaptureSettings& out) {
  return kCaptureSettingsFields.read(v, out, "struct CaptureSettings",
                                     core::JsonShape::ObjectOrArray);
}

core::JsonValue to_json(const CaptureSettings& s) { return kCaptureSettingsFields.write(s); }

std::string capture_settings_to_json(const CaptureSettings& s) {
  return core::write_json(to_json(s));
}

core::JsonResult<CaptureSettings> parse_capture_settings(std::string_view text) {
  return core::parse_record<CaptureSettings>(text);
}

}  // namespace hv::screen_capture
