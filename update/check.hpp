#pragma once
// Version comparison, the choice of a package from a verified manifest, and the update
// check's answer.
#include <optional>
#include <string>
#include <string_view>

#include "update/answers.hpp"
#include "update/manifest.hpp"

namespace hv::update {

// Whether `available` is strictly newer than `installed`. Each text is trimmed and split
// at "."; of each piece the leading ASCII digits count as a number (a piece without
// them, or beyond 64 bits, is skipped); the first three numbers are major, minor and
// patch (missing ones 0).
bool is_newer_version(std::string_view available, std::string_view installed);

// The first package, in the manifest's order, for `platform` (ASCII case ignored), when
// the manifest is for `app` (ASCII case ignored) and for `channel`.
std::optional<UpdatePackage> find_package(const UpdateManifest& manifest, std::string_view app,
                                          UpdateChannel channel, std::string_view platform);
// The same, of `kind` only.
std::optional<UpdatePackage> find_package_of_kind(const UpdateManifest& manifest,
                                                  std::string_view app, UpdateChannel channel,
                                                  std::string_view platform, PackageKind kind);

UpdateStatus make_update_status(const UpdatePackage& package, std::string_view installed_version,
                                UpdateChannel channel);

}  // namespace hv::update
