#pragma once
// The device identity: an Ed25519 key pair and the nine-digit display ID, kept in
// `device-identity.json` with the secret under the user's data protection; plus the
// display-ID and fingerprint helpers used across the program.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authentication/error.hpp"
#include "authentication/secret.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "platform/data_protection.hpp"

namespace hv::authentication {

using core::uint128;

enum class IdentitySource { Loaded, Created };
// "loaded" or "created".
std::string_view identity_source_text(IdentitySource source);

// One per process; the public key is always the one computed from the secret. Move-only;
// the secret is wiped when the identity is dropped.
class DeviceIdentity {
 public:
  // Builds the identity of a 32-byte Ed25519 seed.
  static DeviceIdentity from_secret(Secret32 secret, uint128 created_unix_ms,
                                    std::string display_id, IdentitySource source);

  DeviceIdentity(DeviceIdentity&&) noexcept = default;
  DeviceIdentity& operator=(DeviceIdentity&&) noexcept = default;
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  // 64 lower-case hex digits.
  std::string public_key_hex() const;
  const std::string& display_id() const { return display_id_; }
  uint128 created_unix_ms() const { return created_unix_ms_; }
  IdentitySource source() const { return source_; }

  // Ed25519 signature of `message` with the device key.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
  std::array<std::uint8_t, 64> sign(std::string_view message) const;

 private:
  friend std::expected<void, AuthError> write_identity_file(const DeviceIdentity&,
                                                            const std::filesystem::path&,
                                                            platform::DataProtector&);
  DeviceIdentity() = default;

  Secret32 secret_;
  std::array<std::uint8_t, 32> public_key_{};
  uint128 created_unix_ms_ = 0;
  std::string display_id_;
  IdentitySource source_ = IdentitySource::Created;
};

// Reads the identity at `path`, or creates and writes a new one when no file exists
// there. Any other failure to read is reported, never answered with a new identity.
std::expected<DeviceIdentity, AuthError> load_or_create_identity(
    const std::filesystem::path& path, platform::DataProtector& protector,
    const core::Clock& clock = core::system_clock(),
    core::RandomSource& random = core::secure_random());

// A new identity (source created) from 32 random bytes; not yet written.
DeviceIdentity generate_identity(const core::Clock& clock = core::system_clock(),
                                 core::RandomSource& random = core::secure_random());

// Writes the version-2 layout through a temporary file renamed into place.
std::expected<void, AuthError> write_identity_file(const DeviceIdentity& identity,
                                                   const std::filesystem::path& path,
                                                   platform::DataProtector& protector);

// Display ID of a public key: nine digits from 100000000 to 999999999.
std::string derive_display_id(std::span<const std::uint8_t, 32> public_key);
// The ASCII digits of `text`, when they are exactly nine and the first is not "0".
std::optional<std::string> normalize_display_id(std::string_view text);
// Nine ASCII digits as three groups of three joined by blanks; any other text unchanged.
std::string format_display_id(std::string_view text);
// The first 8 bytes of SHA-256 of the value, as 16 lower-case hex digits.
std::string key_fingerprint(std::span<const std::uint8_t, 32> value);
// True for nine ASCII digits whose first is not "0".
bool is_display_id(std::string_view text);

// Protection of the device secret: failures carry "DPAPI koruma: {}" / "DPAPI açma: {}"
// with the system's text, or "DPAPI boş çıktı" when nothing came back.
std::expected<std::vector<std::uint8_t>, AuthError> protect_secret(
    platform::DataProtector& protector, std::span<const std::uint8_t> secret);
std::expected<SecretBytes, AuthError> unprotect_secret(platform::DataProtector& protector,
                                                       std::span<const std::uint8_t> blob);

// A stored secret text: "dpapi:" + hex of a protected blob, or "plain:" + hex; the
// secret when it decodes to valid UTF-8.
std::optional<std::string> reveal_stored_secret(platform::DataProtector& protector,
                                                std::string_view stored);

}  // namespace hv::authentication
