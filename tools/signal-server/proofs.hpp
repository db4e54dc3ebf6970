#pragma once
// Checks of the signed texts that hosts send: form of the fields, Ed25519 signature,
// the key first seen for a display ID, freshness and nonce reuse.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.hpp"
#include "tools/signal-server/secrets.hpp"

namespace hv::signal_server {

// The fields common to a presence proof, an offline notice and a signed decision as a
// body carries them.
struct SignedFields {
  std::string display_id;
  std::string public_key_hex;
  core::uint128 timestamp_ms = 0;
  std::string nonce_hex;
  std::string signature_hex;
};

// Lower-case hexadecimal of whole bytes (an even number of digits).
bool is_lower_hex_text(std::string_view s);
// Exactly `length` characters 0-9 and a-f.
bool is_lower_hex(std::string_view s, std::size_t length);

// True when `display_id` is the one derived from the 32-byte key.
bool display_id_matches_key(std::string_view display_id, std::string_view public_key_hex);

// Ed25519 verification of `text` with a key and signature given as hexadecimal text.
bool verify_ed25519(std::string_view public_key_hex, std::string_view text,
                    std::string_view signature_hex);

// The signed texts, built by the same code and labels the devices use.
std::string presence_signing_text(const SignedFields& f, std::string_view device_name,
                                  std::string_view platform);
std::string offline_signing_text(const SignedFields& f);
std::string decision_signing_text(const SignedFields& f, std::string_view request_id,
                                  std::string_view decision);

// The token of an "Authorization: Bearer <token>" header; nothing for any other form.
std::optional<std::string_view> bearer_token(std::string_view header);

// How a nonce was used before within the window.
enum class NonceUse {
  Fresh,            // not seen: now recorded
  IdenticalResend,  // seen once with the same signature (a resend after a lost reply)
  Reused,           // seen with another signature, or resent before
};

// Nonces seen from one signer, forgotten after `keep_ms`.
class NonceLog {
 public:
  NonceUse remember(const std::string& nonce, std::string_view signature, std::uint64_t now_ms,
                    std::uint64_t keep_ms);
  // True when the nonce was not seen within the window; records it.
  bool remember(const std::string& nonce, std::uint64_t now_ms, std::uint64_t keep_ms) {
    return remember(nonce, {}, now_ms, keep_ms) == NonceUse::Fresh;
  }
  std::size_t size() const { return order_.size(); }

 private:
  struct Seen {
    std::string signature;
    bool resent = false;
  };
  std::deque<std::pair<std::uint64_t, std::string>> order_;
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace hv::signal_server
