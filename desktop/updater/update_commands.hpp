#pragma once
// The update one step at a time: check, download and verify, apply.
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "desktop/state/app_handle.hpp"
#include "desktop/updater/updater.hpp"
#include "update/check.hpp"
#include "update/installer.hpp"

namespace hv::desktop {

// Whether the manifest's first package for this platform is newer than this program.
std::expected<update::UpdateStatus, std::string> check_for_updates(const AppHandle& app,
                                                                   const UpdaterHost& host);

// Fetches that package into the staging folder and checks it; it becomes the one
// package `apply_verified_update` may start. The answer holds "kind", "ok", "path",
// "verified" and "version".
std::expected<core::JsonValue, std::string> download_and_verify_update(const AppHandle& app,
                                                                       const UpdaterHost& host);

// Starts the package that `download_and_verify_update` staged in this run, when
// `package_path` (trimmed) names it and it is still the checked file, its digest still
// holds and its version is newer than this program's. A program file replaces this
// program and starts with "--relaunch", and this program then quits for it.
std::expected<update::InstallCommand, std::string> apply_verified_update(
    const AppHandle& app, const UpdaterHost& host, std::string_view package_path);

}  // namespace hv::desktop
