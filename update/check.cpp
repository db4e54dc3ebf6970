/*
 * Decides whether a package is newer than the installed version and picks the package that fits an
 * app, channel and platform. Both searches first test the manifest as a whole, then walk its
 * packages in order, so the manifest's order settles ties. The status builder takes a package
 * already chosen and turns the comparison into the front end's answer. Nothing here does I/O or
 * checks signatures.
 */
#include "update/check.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "core/utf8.hpp"

namespace hv::update {

namespace {

using Triple = std::array<std::uint64_t, 3>;

Triple version_parts(std::string_view text) {
  text = core::utf8_trim(text);
  Triple parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  // The `<=` lets an empty last piece be looked at; after it, start is size + 1 and the loop ends.
  while (count < parts.size() && start <= text.size()) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    const std::string_view piece = text.substr(start, dot - start);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + digits, value);
    // The slot advances only for a usable number, so later numbers move up: "1.x.3" gives 1, 3, 0,
    // and "v1.2.3" gives 2, 3, 0.
    if (digits > 0 && ec == std::errc() && end == piece.data() + digits) parts[count++] = value;
    start = dot + 1;
  }
  return parts;
}

bool package_matches(const UpdateManifest& manifest, std::string_view app, UpdateChannel channel) {
  return core::equal_ignoring_ascii_case(manifest.app, app) && manifest.channel == channel;
}

}  // namespace

bool is_newer_version(std::string_view available, std::string_view installed) {
  // Arrays compare element by element as numbers, so 1.10.0 is newer than 1.9.9, and 1.2 equals
  // 1.2.0.
  return version_parts(available) > version_parts(installed);
}

std::optional<UpdatePackage> find_package(const UpdateManifest& manifest, std::string_view app,
                                          UpdateChannel channel, std::string_view platform) {
  if (!package_matches(manifest, app, channel)) return std::nullopt;
  for (const auto& p : manifest.packages) {
    if (core::equal_ignoring_ascii_case(p.platform, platform)) return p;
  }
  return std::nullopt;
}

std::optional<UpdatePackage> find_package_of_kind(const UpdateManifest& manifest,
                                                  std::string_view app, UpdateChannel channel,
                                                  std::string_view platform, PackageKind kind) {
  if (!package_matches(manifest, app, channel)) return std::nullopt;
  for (const auto& p : manifest.packages) {
    if (core::equal_ignoring_ascii_case(p.platform, platform) && p.kind == kind) return p;
  }
  return std::nullopt;
}

UpdateStatus make_update_status(const UpdatePackage& package, std::string_view installed_version,
                                UpdateChannel channel) {
  UpdateStatus status;
  status.update_available = is_newer_version(package.version, installed_version);
  status.current_version = installed_version;
  status.latest_version = package.version;
  status.channel = update_channel_name(channel);
  status.package_kind = package_kind_name(package.kind);
  // Set without a check here: the caller must pass a package from a manifest that passed
  // verification, as UpdateClient::check_update does.
  status.verified = true;
  status.detail = status.update_available ? std::string(installed_version) + " → " + package.version
                                          : std::string("güncel");
  return status;
}

}  // namespace hv::update
