/*
 * Keeps a small set of front-end settings in a JSON file and lets through only listed names with
 * listed values. Loading and saving share that check, so neither a hand-edited file nor a caller
 * can bring in another pair. Loading never reports an error: an unusable file counts as no
 * settings. Saving loads first, changes one entry and replaces the whole file.
 */
#include "desktop/frontend/ui_settings.hpp"

#include <array>
#include <set>
#include <utility>

#include "core/file_io.hpp"
#include "core/log.hpp"

namespace hv::desktop {
namespace {

constexpr std::string_view kTarget = "hv_desktop";
// Far above two short members: a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 4096;

struct Allowed {
  std::string_view name;
  std::array<std::string_view, 2> values;
};
// Adding a setting or value here is enough for both load and save; the array sizes must grow with
// it.
constexpr std::array<Allowed, 2> kAllowed{{
    {"hv.theme", {"light", "dark"}},
    {"hv.locale", {"en", "tr"}},
}};

}  // namespace

// Comparison is exact and case-sensitive, so an unknown name or an empty value yields false.
bool ui_setting_allowed(std::string_view name, std::string_view value) {
  for (const auto& allowed : kAllowed) {
    if (allowed.name != name) continue;
    for (auto v : allowed.values) {
      if (v == value) return true;
    }
  }
  return false;
}

UiSettings load_ui_settings(const std::filesystem::path& file) {
  UiSettings settings;
  // A failed read and an absent file both end as empty settings, without a log line.
  auto text = core::read_regular_file(file, core::Links::Refuse);
  if (!text || !*text) return settings;
  // 4096 bytes still pass; 4097 do not.
  if ((*text)->size() > kMaxFileBytes) {
    core::log_warn(kTarget, "front-end settings file too large; ignored",
                   {{"path", file.string()}});
    return settings;
  }
  auto doc = core::parse_json(**text);
  if (!doc || !doc->is_object()) {
    core::log_warn(kTarget, "front-end settings file unreadable; ignored",
                   {{"path", file.string()}});
    return settings;
  }
  // Holds views of the keys inside `doc`, so `doc` must outlive it.
  std::set<std::string_view> seen;
  for (const auto& member : doc->members()) {
    // A name given twice leaves it open which one counts: the file is not ours.
    if (!seen.insert(member.key).second) {
      core::log_warn(kTarget, "front-end settings file names a setting twice; ignored",
                     {{"path", file.string()}});
      // Not `settings`, which may already hold the first of the two values.
      return {};
    }
    // A wrong member is skipped alone: {"hv.locale":"en","hv.theme":3} still yields the locale.
    if (member.value.is_string() && ui_setting_allowed(member.key, member.value.text())) {
      settings.insert_or_assign(member.key, member.value.text());
    }
  }
  return settings;
}

core::JsonValue ui_settings_json(const UiSettings& settings) {
  auto object = core::JsonValue::object();
  for (const auto& [name, value] : settings) object.set(name, core::JsonValue::string(value));
  return object;
}

std::expected<UiSettings, std::string> save_ui_setting(const std::filesystem::path& file,
                                                       std::string_view name,
                                                       std::string_view value) {
  // Refused before any file access, so the stored settings stay untouched.
  if (!ui_setting_allowed(name, value)) return std::unexpected(std::string(kUiSettingNotSaved));
  // Without this load, saving the theme would drop the stored locale. Dropped or unreadable
  // content is not carried over.
  UiSettings settings = load_ui_settings(file);
  settings.insert_or_assign(std::string(name), std::string(value));
  auto written = core::write_file_atomically(file, core::write_json(ui_settings_json(settings)),
                                             core::Existing::Replace);
  if (!written) {
    core::log_warn(kTarget, "front-end settings not saved",
                   {{"path", file.string()}, {"error", written.error().message()}});
    // The caller gets the fixed text; the actual cause goes only to the log.
    return std::unexpected(std::string(kUiSettingNotSaved));
  }
  return settings;
}

}  // namespace hv::desktop
