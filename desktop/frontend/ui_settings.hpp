#pragma once
// The front end's own settings (language and theme) kept in the data folder, so that
// they outlive the page's storage, which belongs to the bridge's address and is lost
// when the port changes. Only the known names with their known values are kept.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace hv::desktop {

inline constexpr std::string_view kUiSettingsFile = "ui-settings.json";
inline constexpr std::string_view kUiSettingNotSaved = "Ayar kaydedilemedi.";

using UiSettings = std::map<std::string, std::string, std::less<>>;

// Whether `value` is a value the front end may keep under `name` ("hv.theme": "light"
// or "dark"; "hv.locale": "en" or "tr").
bool ui_setting_allowed(std::string_view name, std::string_view value);

// The kept settings; a missing file is none, and so is anything that is not an object
// of allowed names and values (each unknown or wrong member is dropped).
UiSettings load_ui_settings(const std::filesystem::path& file);

// Keeps `value` under `name`, written in place atomically (mode 0600); "Ayar
// kaydedilemedi." when the pair is not allowed or the file cannot be written.
std::expected<UiSettings, std::string> save_ui_setting(const std::filesystem::path& file,
                                                       std::string_view name,
                                                       std::string_view value);

core::JsonValue ui_settings_json(const UiSettings& settings);

}  // namespace hv::desktop
