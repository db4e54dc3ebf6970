/*
 * Turns manifest bytes into records through two field tables, one for a package and one for the
 * manifest. The bytes are parsed into a tree first, the manifest table reads that tree, and the
 * read_json overloads handle the nested packages, kinds and channels. The first fault ends the
 * reading and its error is passed on.
 */
#include "update/manifest.hpp"

#include <array>

#include "core/app_config.hpp"

namespace hv::update {

namespace {

// Used in both directions: read_word finds the enumerator from the word, package_kind_name indexes
// by it. The order must therefore match PackageKind.
constexpr std::array<std::string_view, 4> kKindNames = {"nsis", "exe", "dmg", "pkg"};
constexpr std::array<std::string_view, 2> kChannelNames = {"stable", "beta"};

// A unit word: the word itself, or an object whose only member is the word with null.
template <class E, std::size_t N>
core::JsonResult<void> read_word(const core::JsonValue& v,
                                 const std::array<std::string_view, N>& names, E& out) {
  // {"nsis":null} is read as "nsis". An object such as {"nsis":1}, or one with two members, goes
  // on to read_variant unchanged.
  if (v.is_object() && v.members().size() == 1 && v.members()[0].value.is_null()) {
    return core::read_variant(core::JsonValue::string(v.members()[0].key), names, out);
  }
  return core::read_variant(v, names, out);
}

}  // namespace

core::JsonResult<void> read_json(const core::JsonValue& v, PackageKind& out) {
  return read_word(v, kKindNames, out);
}
core::JsonResult<void> read_json(const core::JsonValue& v, UpdateChannel& out) {
  return read_word(v, kChannelNames, out);
}

namespace {

// The order here is also the order of the array form: ["linux","0.2.7","nsis",url,hash]. Moving an
// entry changes which arrays are accepted.
constexpr core::JsonFields kPackageFields{
    core::field("platform", &UpdatePackage::platform),
    core::field("version", &UpdatePackage::version), core::field("kind", &UpdatePackage::kind),
    core::field("url", &UpdatePackage::url), core::field("sha256Hex", &UpdatePackage::sha256_hex)};

}  // namespace

core::JsonResult<void> read_json(const core::JsonValue& v, UpdatePackage& out) {
  return kPackageFields.read(v, out, "struct UpdatePackage", core::JsonShape::ObjectOrArray);
}

namespace {
// The defaulted members may be absent and then keep the record's empty string. A manifest without
// signatureHex can thus be read, and the missing signature is left for verification to refuse.
constexpr core::JsonFields kManifestFields{
    core::field("schema", &UpdateManifest::schema),
    core::field("channel", &UpdateManifest::channel),
    core::field("app", &UpdateManifest::app),
    core::field("packages", &UpdateManifest::packages),
    core::defaulted_field("notes", &UpdateManifest::notes),
    core::defaulted_field("published", &UpdateManifest::published),
    core::defaulted_field("signatureHex", &UpdateManifest::signature_hex)};
}  // namespace

std::string_view package_kind_name(PackageKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string_view update_channel_name(UpdateChannel ch) {
  return kChannelNames[static_cast<std::size_t>(ch)];
}

core::JsonResult<UpdateManifest> read_manifest(std::string_view bytes) {
  auto tree = core::parse_json(bytes);
  if (!tree) return std::unexpected(tree.error());
  UpdateManifest manifest;
  auto read = kManifestFields.read(*tree, manifest, "struct UpdateManifest",
                                   core::JsonShape::ObjectOrArray);
  if (!read) return std::unexpected(read.error());
  return manifest;
}

UpdateChannel parse_update_channel(std::string_view text) {
  return core::is_beta_channel(text) ? UpdateChannel::Beta : UpdateChannel::Stable;
}

}  // namespace hv::update
