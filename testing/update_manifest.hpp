#pragma once
// Signed update manifests made at test time with a key of the test's own.
#include <array>
#include <cstdint>
#include <string>

#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "update/manifest.hpp"
#include "update/verify.hpp"

namespace hv::update::testing {

// The manifest as a JSON document's tree: the signed members and its signature.
inline core::JsonValue manifest_tree(const UpdateManifest& m) {
  core::JsonValue tree = manifest_signed_tree(m);
  tree.set("signatureHex", core::JsonValue::string(m.signature_hex));
  return tree;
}

class ManifestSigner {
 public:
  explicit ManifestSigner(std::uint8_t fill = 7) {
    seed_.fill(fill);
    std::array<std::uint8_t, 32> pub{};
    core::ed25519_public_from_seed(seed_, pub);
    public_hex_ = core::hex_encode(pub);
  }
  const std::string& public_hex() const { return public_hex_; }

  // The signature over `m`'s signed message, as lower-case hex.
  std::string signature(const UpdateManifest& m) const {
    const std::string message = manifest_signing_message(m);
    std::array<std::uint8_t, 64> sig{};
    core::ed25519_sign(
        seed_, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, sig);
    return core::hex_encode(sig);
  }
  // `m` signed, as a JSON document.
  std::string document(UpdateManifest m) const {
    m.signature_hex = signature(m);
    return core::write_json(manifest_tree(m));
  }

 private:
  std::array<std::uint8_t, 32> seed_{};
  std::string public_hex_;
};

inline std::string sha256_hex(std::string_view bytes) {
  return core::hex_encode(
      core::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

}  // namespace hv::update::testing
