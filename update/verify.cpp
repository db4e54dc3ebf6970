/*
 * Rebuilds the signed text of an update manifest from its parsed fields and checks an Ed25519
 * signature over it. verify_manifest drives the rest: it parses the input, decodes the key,
 * serialises the record to canonical JSON and returns the record only once the signature holds.
 * The message comes from the record, not from the received bytes, so the signer has to produce the
 * same canonical text.
 */
#include "update/verify.hpp"

#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace hv::update {

std::string canonical_json(const core::JsonValue& value) {
  // Sorting makes the order of the set() calls below irrelevant: a full root is written as app,
  // channel, notes, packages, published, schema.
  return core::write_json(value, core::JsonLayout::Compact, core::JsonKeyOrder::Sorted);
}

core::JsonValue manifest_signed_tree(const UpdateManifest& manifest) {
  using core::JsonValue;
  JsonValue packages = JsonValue::array();
  // Only object members get sorted, so packages keep their manifest order and swapping two of them
  // changes the signed text.
  for (const auto& p : manifest.packages) {
    packages.push(JsonValue::object()
                      .set("platform", JsonValue::string(p.platform))
                      .set("version", JsonValue::string(p.version))
                      .set("kind", JsonValue::string(package_kind_name(p.kind)))
                      .set("url", JsonValue::string(p.url))
                      .set("sha256Hex", JsonValue::string(p.sha256_hex)));
  }
  JsonValue root = JsonValue::object();
  root.set("schema", JsonValue::number(manifest.schema))
      .set("channel", JsonValue::string(update_channel_name(manifest.channel)))
      .set("app", JsonValue::string(manifest.app))
      .set("packages", std::move(packages));
  // Writing an empty value would add "notes":"" to the message and break signatures made without
  // that member.
  if (!manifest.notes.empty()) root.set("notes", JsonValue::string(manifest.notes));
  if (!manifest.published.empty()) root.set("published", JsonValue::string(manifest.published));
  return root;
}

std::string manifest_signing_message(const UpdateManifest& manifest) {
  // The signature itself is never part of what it signs.
  return canonical_json(manifest_signed_tree(manifest));
}

std::expected<UpdatePublicKey, UpdateError> parse_update_public_key(std::string_view hex) {
  const std::string_view trimmed = core::utf8_trim(hex);
  // Tested before decoding so that an unset key gets its own message instead of a hex or length
  // error.
  if (trimmed.empty()) return std::unexpected(UpdateError::config(std::string(kKeyNotConfigured)));
  auto bytes = core::hex_decode(trimmed);
  if (!bytes) return std::unexpected(UpdateError::config(std::string(kKeyNotHex)));
  // 32 bytes means 64 hex digits; this check also keeps the copy below within the fixed-size
  // array.
  if (bytes->size() != 32)
    return std::unexpected(UpdateError::config(std::string(kKeyWrongLength)));
  UpdatePublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!core::ed25519_public_key_usable(key))
    return std::unexpected(UpdateError::config(std::string(kKeyInvalid)));
  return key;
}

std::expected<UpdateManifest, UpdateError> verify_manifest(std::string_view bytes,
                                                           std::string_view public_key_hex) {
  auto manifest = read_manifest(bytes);
  if (!manifest) return std::unexpected(UpdateError::of(UpdateErrorKind::InvalidJson));
  // This view refers to text owned by the manifest, so the manifest must not be moved from until
  // the signature is decoded.
  const std::string_view signature_hex = core::utf8_trim(manifest->signature_hex);
  if (signature_hex.empty())
    return std::unexpected(UpdateError::of(UpdateErrorKind::InvalidSignature));
  auto key = parse_update_public_key(public_key_hex);
  if (!key) return std::unexpected(key.error());
  const std::string message = manifest_signing_message(*manifest);
  std::array<std::uint8_t, 64> signature{};
  if (!core::hex_decode_into(signature_hex, signature))
    return std::unexpected(UpdateError::of(UpdateErrorKind::InvalidSignature));
  const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
  if (!core::ed25519_verify(*key, {data, message.size()}, signature))
    return std::unexpected(UpdateError::of(UpdateErrorKind::InvalidSignature));
  return std::move(*manifest);
}

}  // namespace hv::update
