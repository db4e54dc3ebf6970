#pragma once
// Per-user folders of an application kind, the data and configuration files inside
// them, and the one-time copy of data files left by the earlier programs.
//
// Layout, under the user's base folders (found by the platform layer):
//   data    <data home>/halvernis/<application>/data
//   config  <config home>/halvernis/<application>/config
//   logs    <data>/logs
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/startup_error.hpp"

namespace hv::core {

enum class AppKind : std::uint8_t { Client = 0, Viewer = 1, Velmarot = 2 };

// "client", "viewer", "velmarot": the kind's name in logs, file names and reports.
std::string_view app_kind_name(AppKind kind);
// "Halvernis Client", "Halvernis Viewer", "Velmarot": the application folder's name.
std::string_view app_kind_folder_name(AppKind kind);

inline constexpr std::string_view kOrganisation = "halvernis";

// Every application folder under the vendor folder: the unified program's, the two
// kinds' and the earlier program's, whose data the migration copies and leaves in place.
inline constexpr std::array<std::string_view, 4> kApplicationFolders = {
    "Velmarot", "Halvernis Client", "Halvernis Viewer", "KUP7"};

// The user's two base folders (roaming application data on Windows; the XDG data and
// configuration homes here). The platform layer gives nothing when either is unknown.
struct UserBaseFolders {
  std::filesystem::path data_home;
  std::filesystem::path config_home;
};

// The data and configuration folders of one application under the base folders.
struct ProjectFolders {
  std::filesystem::path data;
  std::filesystem::path config;
};
std::optional<ProjectFolders> project_folders(const std::optional<UserBaseFolders>& bases,
                                              std::string_view application);

struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path config_dir;
  std::filesystem::path logs_dir;
};

// Finds and creates the data, configuration and logs folders (with missing parents,
// new folders private to the user). Fails with config "Uygulama veri dizini
// belirlenemedi" without base folders, or with the log-directory error naming the
// first folder that could not be created.
std::expected<AppPaths, StartupError> resolve_app_paths(
    AppKind kind, const std::optional<UserBaseFolders>& bases);

// Pure joins; nothing is looked at or created.
std::filesystem::path device_identity_path(const AppPaths& paths);
std::filesystem::path viewer_book_path(const AppPaths& paths);
std::filesystem::path app_config_path(const AppPaths& paths);
std::filesystem::path branding_path(const AppPaths& paths);

// Copies data files that the unified program lacks from the earlier programs' data
// folders: "KUP7" first, then "Halvernis Client", then "Halvernis Viewer"; the first
// source holding a file wins. Never overwrites anything that stands at the target,
// never reads through a link, writes each copy by temporary file and no-replace
// rename. A failed copy is one WARN event; returns the names copied, in order.
std::vector<std::string> migrate_legacy_data(const AppPaths& paths,
                                             const std::optional<UserBaseFolders>& bases);

}  // namespace hv::core
