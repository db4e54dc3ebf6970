#pragma once
// The signed update manifest's records and how they are read from its bytes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace hv::update {

// Installer kinds. On this system `nsis` is an installer program and `exe` the new
// program file itself; the other two cannot be started here.
enum class PackageKind : std::uint8_t { Nsis, Exe, Dmg, Pkg };
enum class UpdateChannel : std::uint8_t { Stable, Beta };

std::string_view package_kind_name(PackageKind kind);    // "nsis", "exe", "dmg", "pkg"
std::string_view update_channel_name(UpdateChannel ch);  // "stable", "beta"

// The platform whose packages this build looks for (compared ignoring ASCII case).
inline constexpr std::string_view kUpdatePlatform = "linux";

struct UpdatePackage {
  std::string platform;
  std::string version;
  PackageKind kind = PackageKind::Nsis;
  std::string url;         // "http(s)://..." or a local file path
  std::string sha256_hex;  // JSON key "sha256Hex"
  bool operator==(const UpdatePackage&) const = default;
};

struct UpdateManifest {
  std::uint32_t schema = 0;
  UpdateChannel channel = UpdateChannel::Stable;
  std::string app;
  std::vector<UpdatePackage> packages;
  std::string notes;
  std::string published;
  std::string signature_hex;  // JSON key "signatureHex"
  bool operator==(const UpdateManifest&) const = default;
};

core::JsonResult<void> read_json(const core::JsonValue& v, PackageKind& out);
core::JsonResult<void> read_json(const core::JsonValue& v, UpdateChannel& out);
core::JsonResult<void> read_json(const core::JsonValue& v, UpdatePackage& out);

// One JSON value in UTF-8 followed only by JSON white space. Members are matched by
// exact name; unknown ones are skipped; a record may also be an array of its values in
// declaration order, and a kind or channel an object whose one member is the word
// with a null value. Any fault: the reader's text.
core::JsonResult<UpdateManifest> read_manifest(std::string_view bytes);

// The configured channel text: exactly "beta" in any ASCII case is `Beta`, every other
// text (not trimmed) `Stable`.
UpdateChannel parse_update_channel(std::string_view text);

}  // namespace hv::update
