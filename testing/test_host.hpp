#pragma once
// A host device for tests: a real identity that signs presence and decisions with the
// program's own builders, so the server checks exactly what devices send.
#include <array>
#include <cstdint>
#include <string>

#include "authentication/identity.hpp"
#include "authentication/signed_text.hpp"

namespace hv::signal_server::testing {

class TestHost {
 public:
  // A fixed key from `seed`; the display ID follows from the key unless one is given.
  explicit TestHost(std::uint8_t seed, std::string display_id = {})
      : identity_(make(seed, std::move(display_id))) {}

  const authentication::DeviceIdentity& identity() const { return identity_; }
  const std::string& display_id() const { return identity_.display_id(); }

  authentication::PresenceProof presence(core::uint128 now_ms,
                                         std::string_view device_name = "test-pc") const {
    return authentication::sign_presence_text(identity_, device_name,
                                              authentication::kPresencePlatform, now_ms);
  }
  authentication::OfflineNotice offline(core::uint128 now_ms) const {
    return authentication::sign_offline_notice(identity_, now_ms);
  }
  authentication::SignedDecision decision(std::string_view request_id, std::string_view word,
                                          core::uint128 now_ms) const {
    return *authentication::build_signed_decision(
        identity_.display_id(), identity_.public_key_hex(), identity_, request_id, word, now_ms);
  }

 private:
  static authentication::DeviceIdentity make(std::uint8_t seed, std::string display_id) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(seed);
    authentication::Secret32 secret{std::span<const std::uint8_t, 32>(bytes)};
    auto probe = authentication::DeviceIdentity::from_secret(
        secret, 0, "", authentication::IdentitySource::Created);
    if (display_id.empty()) display_id = authentication::derive_display_id(probe.public_key());
    return authentication::DeviceIdentity::from_secret(std::move(secret), 0, std::move(display_id),
                                                       authentication::IdentitySource::Created);
  }
  authentication::DeviceIdentity identity_;
};

}  // namespace hv::signal_server::testing
