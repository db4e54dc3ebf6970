/*
 * Works out a program's data, config and logs folders from the user's base folders, creates them,
 * and copies over files left by earlier programs. project_folders does the path building for both
 * jobs: resolve_app_paths uses it for the running program, migrate_legacy_data for the places to
 * copy from. Migration writes into data_dir, so it belongs after a successful resolve_app_paths.
 * Its warnings go through the log and are lost unless logging is already installed.
 */
#include "core/paths.hpp"

#include <sys/stat.h>

#include <array>

#include "core/file_io.hpp"
#include "core/log.hpp"

namespace hv::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "hv_core::paths";

struct LegacySource {
  std::string_view application;
  std::vector<std::string_view> files;
};

}  // namespace

std::string_view app_kind_name(AppKind kind) {
  switch (kind) {
    case AppKind::Client:
      return "client";
    case AppKind::Viewer:
      return "viewer";
    case AppKind::Velmarot:
      return "velmarot";
  }
  return "velmarot";
}

// These are folder names on disk: changing one makes the program look for its data elsewhere.
std::string_view app_kind_folder_name(AppKind kind) {
  switch (kind) {
    case AppKind::Client:
      return "Halvernis Client";
    case AppKind::Viewer:
      return "Halvernis Viewer";
    case AppKind::Velmarot:
      return "Velmarot";
  }
  return "Velmarot";
}

std::optional<ProjectFolders> project_folders(const std::optional<UserBaseFolders>& bases,
                                              std::string_view application) {
  // An empty base would produce a relative path, placing the folders under the current directory.
  if (!bases || bases->data_home.empty() || bases->config_home.empty()) return std::nullopt;
  return ProjectFolders{bases->data_home / kOrganisation / application / "data",
                        bases->config_home / kOrganisation / application / "config"};
}

std::expected<AppPaths, StartupError> resolve_app_paths(
    AppKind kind, const std::optional<UserBaseFolders>& bases) {
  auto folders = project_folders(bases, app_kind_folder_name(kind));
  if (!folders) return std::unexpected(StartupError::config("Uygulama veri dizini belirlenemedi"));
  AppPaths paths{folders->data, folders->config, folders->data / "logs"};
  // Stops at the first failure and leaves the folders already created in place.
  for (const fs::path* dir : {&paths.data_dir, &paths.config_dir, &paths.logs_dir}) {
    if (auto ec = create_private_folders(*dir)) {
      return std::unexpected(StartupError::log_directory(*dir, ec.message()));
    }
  }
  return paths;
}

fs::path device_identity_path(const AppPaths& paths) {
  return paths.data_dir / "device-identity.json";
}
fs::path viewer_book_path(const AppPaths& paths) { return paths.data_dir / "viewer-book.json"; }
fs::path app_config_path(const AppPaths& paths) { return paths.config_dir / "app.toml"; }
fs::path branding_path(const AppPaths& paths) { return paths.config_dir / "branding.json"; }

// Returns the names of the files it wrote. A file that fails is logged and skipped without
// stopping the rest, and the sources are left where they are.
std::vector<std::string> migrate_legacy_data(const AppPaths& paths,
                                             const std::optional<UserBaseFolders>& bases) {
  // Order is precedence: once device-identity.json has been copied from KUP7, the one in Halvernis
  // Client is passed over because the target exists.
  static const std::array<LegacySource, 3> kSources = {{
      {"KUP7",
       {"device-identity.json", "viewer-book.json", "viewer-book.json.bak", "unattended.json"}},
      {"Halvernis Client", {"device-identity.json"}},
      {"Halvernis Viewer", {"viewer-book.json", "viewer-book.json.bak"}},
  }};

  std::vector<std::string> copied;
  for (const auto& source : kSources) {
    auto folders = project_folders(bases, source.application);
    if (!folders) continue;
    for (std::string_view name : source.files) {
      const fs::path target = paths.data_dir / name;
      // Anything at the target, even a dangling link, is the unified program's own.
      struct stat st {};
      // lstat examines the link itself, where stat would report a dangling one as missing.
      if (::lstat(target.c_str(), &st) == 0) continue;

      auto warn = [&](const std::error_code& err) {
        log_warn(kLogTarget, "eski uygulama verisi kopyalanamadı",
                 {{"file", name}, {"error", err.message()}});
      };
      // A link in an earlier program's folder is passed over like any non-regular entry.
      auto content = read_regular_file(folders->data / name, Links::Refuse);
      if (!content) {
        warn(content.error());
        continue;
      }
      // The read succeeded but holds no content object, which is not an error, so nothing is
      // logged.
      if (!*content) continue;
      // Existing::Keep covers a target that appears after the lstat above; the name is listed only
      // when the outcome is Written.
      auto written = write_file_atomically(target, **content, Existing::Keep);
      if (!written) {
        warn(written.error());
        continue;
      }
      if (*written == WriteOutcome::Written) copied.emplace_back(name);
    }
  }
  return copied;
}

}  // namespace hv::core
