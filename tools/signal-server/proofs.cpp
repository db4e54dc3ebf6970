/*
 * Checks the parts of a signed message: hexadecimal form, signature, the display ID's derivation
 * from the key, and nonce reuse. The signing-text builders put the fields in the order the
 * authentication functions take, giving the text that verify_ed25519 checks. Only NonceLog keeps
 * state, and it takes no lock of its own.
 */
#include "tools/signal-server/proofs.hpp"

#include <array>

#include "authentication/identity.hpp"
#include "authentication/signed_text.hpp"
#include "core/crypto.hpp"
#include "core/hex.hpp"

namespace hv::signal_server {

// An empty string passes; where a length matters, is_lower_hex checks it too.
bool is_lower_hex_text(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_lower_hex(std::string_view s, std::size_t length) {
  return s.size() == length && is_lower_hex_text(s);
}

bool verify_ed25519(std::string_view public_key_hex, std::string_view text,
                    std::string_view signature_hex) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 64> sig{};
  if (!core::hex_decode_into(public_key_hex, key) || !core::hex_decode_into(signature_hex, sig))
    return false;
  return core::ed25519_verify(
      key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), sig);
}

std::string presence_signing_text(const SignedFields& f, std::string_view device_name,
                                  std::string_view platform) {
  return authentication::presence_text(f.display_id, f.public_key_hex, device_name, platform,
                                       f.timestamp_ms, f.nonce_hex);
}

std::string offline_signing_text(const SignedFields& f) {
  return authentication::offline_text(f.display_id, f.public_key_hex, f.timestamp_ms, f.nonce_hex);
}

std::string decision_signing_text(const SignedFields& f, std::string_view request_id,
                                  std::string_view decision) {
  return authentication::signal_signing_text(f.display_id, f.public_key_hex, request_id, decision,
                                             f.timestamp_ms, f.nonce_hex);
}

bool display_id_matches_key(std::string_view display_id, std::string_view public_key_hex) {
  std::array<std::uint8_t, 32> key{};
  if (!core::hex_decode_into(public_key_hex, key)) return false;
  return authentication::derive_display_id(key) == display_id;
}

std::optional<std::string_view> bearer_token(std::string_view header) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!header.starts_with(kBearer)) return std::nullopt;
  // The token is a view into `header` and lives no longer than its storage; a header with nothing
  // after the prefix gives an empty token, not nullopt.
  return header.substr(kBearer.size());
}

NonceUse NonceLog::remember(const std::string& nonce, std::string_view signature,
                            std::uint64_t now_ms, std::uint64_t keep_ms) {
  // Entries expire from the front, which relies on `now_ms` not going backwards between calls.
  // With keep_ms 1000, a nonce recorded at 5000 is still known at 6000 and forgotten at 6001.
  while (!order_.empty() && order_.front().first + keep_ms < now_ms) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  auto it = seen_.find(nonce);
  if (it == seen_.end()) {
    seen_.emplace(nonce, Seen{std::string(signature), false});
    order_.emplace_back(now_ms, nonce);
    return NonceUse::Fresh;
  }
  // An empty signature never counts as a resend, so the overload without one reports each repeat
  // as reused.
  if (signature.empty() || it->second.resent || !secrets_equal(it->second.signature, signature))
    return NonceUse::Reused;
  // The entry keeps its first time, so a resend does not lengthen the window.
  it->second.resent = true;
  return NonceUse::IdenticalResend;
}

}  // namespace hv::signal_server
