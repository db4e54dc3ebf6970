#pragma once
// The product's names, window titles, logo letters and colours, from branding.json in
// the configuration folder or from the built-in config/branding.json.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/startup_error.hpp"

namespace hv::core {

struct ThemeColors {
  std::string bg, surface, surface_alt, text, muted, border;
  bool operator==(const ThemeColors&) const = default;
};

struct BrandColors {
  std::string primary, primary_hover, accent, success, warning, danger;
  ThemeColors light, dark;
  bool operator==(const BrandColors&) const = default;
};

struct Branding {
  std::string app_name;
  std::string short_name;
  std::string viewer_name;
  std::string company;
  std::string client_window_title;
  std::string viewer_window_title;
  std::string unified_window_title = "Velmarot";
  std::string logo_text = "HV";
  BrandColors colors;
  bool operator==(const Branding&) const = default;
};

struct LoadedBranding {
  Branding branding;
  std::string source;  // the file's path, or kBuiltinBrandingSource
};

inline constexpr std::string_view kBuiltinBrandingSource = "embedded:config/branding.json";

// JSON forms: objects with camelCase keys (or arrays of the values in key order).
JsonResult<void> read_json(const JsonValue& v, ThemeColors& out);
JsonResult<void> read_json(const JsonValue& v, BrandColors& out);
JsonResult<void> read_json(const JsonValue& v, Branding& out);
// The record with the file's keys, in the file's order.
JsonValue to_json(const Branding& b);

// Reads `path` when it names a regular file (links followed), else the built-in
// document. Errors are branding-kind: "{path} ({system error})" or the JSON reader's
// message ("missing field `x`", "duplicate field `x`", ...).
std::expected<LoadedBranding, StartupError> load_branding(
    const std::optional<std::filesystem::path>& path);
std::expected<Branding, StartupError> parse_branding(std::string_view text);

}  // namespace hv::core
