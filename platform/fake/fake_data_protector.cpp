/*
 * Imitates per-user protection with a readable prefix and a reversible XOR. Both directions test
 * the configured error first, then the empty-result switch, and only then handle the data.
 */
#include "platform/fake/fake_data_protector.hpp"

#include <algorithm>

namespace hv::platform {

// Blob: "fake:" user ":" then each byte XOR 0x5a.
std::expected<std::vector<std::uint8_t>, ProtectError> FakeDataProtector::protect(
    std::span<const std::uint8_t> plaintext) {
  // Counted before the error check, so failed calls are included.
  ++protect_calls_;
  if (protect_error_) return std::unexpected(ProtectError{*protect_error_});
  if (empty_) return std::vector<std::uint8_t>{};
  const std::string prefix = "fake:" + user_ + ":";
  std::vector<std::uint8_t> out(prefix.begin(), prefix.end());
  for (std::uint8_t b : plaintext) out.push_back(b ^ 0x5a);
  return out;
}

std::expected<std::vector<std::uint8_t>, ProtectError> FakeDataProtector::unprotect(
    std::span<const std::uint8_t> blob) {
  if (unprotect_error_) return std::unexpected(ProtectError{*unprotect_error_});
  if (empty_) return std::vector<std::uint8_t>{};
  const std::string prefix = "fake:" + user_ + ":";
  // The size test must come first, because std::equal reads as many blob bytes as the prefix has.
  // For "user" the prefix takes 10 bytes.
  if (blob.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), blob.begin())) {
    return std::unexpected(ProtectError{"The data is invalid. (0x0000000D)"});
  }
  std::vector<std::uint8_t> out;
  for (std::size_t i = prefix.size(); i < blob.size(); ++i) out.push_back(blob[i] ^ 0x5a);
  return out;
}

}  // namespace hv::platform
