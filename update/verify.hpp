#pragma once
// The exact bytes an update manifest's Ed25519 signature covers, and its check.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "update/error.hpp"
#include "update/manifest.hpp"

namespace hv::update {

using UpdatePublicKey = std::array<std::uint8_t, 32>;

// The canonical text of a JSON tree: members sorted by their keys' bytes, no white
// space, the short escapes for " \ \b \t \n \f \r, "\u00xx" for the other controls,
// every other character as its own UTF-8 bytes.
std::string canonical_json(const core::JsonValue& value);

// The record as this program reads it, as a JSON tree: every member but `signatureHex`,
// with empty `notes` and `published` left out.
core::JsonValue manifest_signed_tree(const UpdateManifest& manifest);

// The signed message: the canonical text of the record as this program reads it
// (empty `notes` and `published` left out), without `signatureHex`.
std::string manifest_signing_message(const UpdateManifest& manifest);

inline constexpr std::string_view kKeyNotConfigured =
    "güncelleme imza anahtarı yapılandırılmamış; imzasız güncelleme kapalı";
inline constexpr std::string_view kKeyNotHex = "public key hex geçersiz";
inline constexpr std::string_view kKeyWrongLength = "public key 32 bayt olmalı";
inline constexpr std::string_view kKeyInvalid = "public key geçersiz";

// A configured key: trimmed hex of 32 bytes encoding a curve point of large order
// (a small-order key would let anyone sign). Errors: `Config` with the texts above.
std::expected<UpdatePublicKey, UpdateError> parse_update_public_key(std::string_view hex);

// Reads the manifest (`InvalidJson`), requires a signature (`InvalidSignature`, before
// the key is looked at), parses the key (`Config`) and checks the signature over the
// signed message (`InvalidSignature`). Only a manifest whose signature holds comes back.
std::expected<UpdateManifest, UpdateError> verify_manifest(std::string_view bytes,
                                                           std::string_view public_key_hex);

}  // namespace hv::update
