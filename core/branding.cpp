/*
 * Converts the branding record between JSON and its structs, and loads it from a file or from the
 * built-in document. Reading goes down through the read_json overloads, Branding to BrandColors to
 * ThemeColors, each chaining its keys on an ObjectReader whose finish gives the result. Writing
 * repeats the same keys in the same order. Both sources pass through parse_branding, so the
 * built-in text is checked as strictly as a file.
 */
#include "core/branding.hpp"

#include "core/embedded_config.hpp"
#include "core/file_io.hpp"

namespace hv::core {

// The 6 is the number of keys chained below, so a new key changes both. The order of the calls
// matters too, since an array form lists its values in that order.
JsonResult<void> read_json(const JsonValue& v, ThemeColors& out) {
  return ObjectReader(v, "struct ThemeColors", 6)
      .required("bg", out.bg)
      .required("surface", out.surface)
      .required("surfaceAlt", out.surface_alt)
      .required("text", out.text)
      .required("muted", out.muted)
      .required("border", out.border)
      .finish();
}

// The last two keys are objects themselves and go through the ThemeColors overload, so a fault
// inside a theme fails the whole record.
JsonResult<void> read_json(const JsonValue& v, BrandColors& out) {
  return ObjectReader(v, "struct BrandColors", 8)
      .required("primary", out.primary)
      .required("primaryHover", out.primary_hover)
      .required("accent", out.accent)
      .required("success", out.success)
      .required("warning", out.warning)
      .required("danger", out.danger)
      .required("light", out.light)
      .required("dark", out.dark)
      .finish();
}

// Keys read with defaulted may be absent, which lets a file without them still load; a missing
// required key is an error.
JsonResult<void> read_json(const JsonValue& v, Branding& out) {
  return ObjectReader(v, "struct Branding", 9)
      .required("appName", out.app_name)
      .required("shortName", out.short_name)
      .defaulted("viewerName", out.viewer_name)
      .defaulted("company", out.company)
      .required("clientWindowTitle", out.client_window_title)
      .required("viewerWindowTitle", out.viewer_window_title)
      .defaulted("unifiedWindowTitle", out.unified_window_title)
      .defaulted("logoText", out.logo_text)
      .required("colors", out.colors)
      .finish();
}

namespace {

// Used for both the light and the dark theme, so the two are written with identical keys.
JsonValue theme_json(const ThemeColors& t) {
  return JsonValue::object()
      .set("bg", JsonValue::string(t.bg))
      .set("surface", JsonValue::string(t.surface))
      .set("surfaceAlt", JsonValue::string(t.surface_alt))
      .set("text", JsonValue::string(t.text))
      .set("muted", JsonValue::string(t.muted))
      .set("border", JsonValue::string(t.border));
}

}  // namespace

// The key spellings must match those in read_json, or the output could not be read back. Keys that
// were absent from the input are written as well, with the value the record holds.
JsonValue to_json(const Branding& b) {
  const BrandColors& c = b.colors;
  return JsonValue::object()
      .set("appName", JsonValue::string(b.app_name))
      .set("shortName", JsonValue::string(b.short_name))
      .set("viewerName", JsonValue::string(b.viewer_name))
      .set("company", JsonValue::string(b.company))
      .set("clientWindowTitle", JsonValue::string(b.client_window_title))
      .set("viewerWindowTitle", JsonValue::string(b.viewer_window_title))
      .set("unifiedWindowTitle", JsonValue::string(b.unified_window_title))
      .set("logoText", JsonValue::string(b.logo_text))
      .set("colors", JsonValue::object()
                         .set("primary", JsonValue::string(c.primary))
                         .set("primaryHover", JsonValue::string(c.primary_hover))
                         .set("accent", JsonValue::string(c.accent))
                         .set("success", JsonValue::string(c.success))
                         .set("warning", JsonValue::string(c.warning))
                         .set("danger", JsonValue::string(c.danger))
                         .set("light", theme_json(c.light))
                         .set("dark", theme_json(c.dark)));
}

// Keeps the JSON reader's text and changes only the kind of the error.
std::expected<Branding, StartupError> parse_branding(std::string_view text) {
  auto branding = parse_record<Branding>(text);
  if (!branding) return std::unexpected(StartupError::branding(branding.error().text));
  return std::move(*branding);
}

std::expected<LoadedBranding, StartupError> load_branding(
    const std::optional<std::filesystem::path>& path) {
  // An error ends the load here; the built-in document is used only when the read succeeds without
  // giving any text.
  auto content = read_optional_text_file(path);
  if (!content) return std::unexpected(StartupError::branding(content.error()));
  auto branding = parse_branding(*content ? std::string_view(**content) : builtin_branding_json());
  if (!branding) return std::unexpected(branding.error());
  return LoadedBranding{std::move(*branding),
                        *content ? path->string() : std::string(kBuiltinBrandingSource)};
}

}  // namespace hv::core
