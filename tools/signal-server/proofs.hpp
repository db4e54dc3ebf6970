#pragma once
// Checks of the signed texts that hosts send: form of the fields, Ed25519 signature,
// the key first seen for a display ID, freshness and nonce reuse.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/json.hpp"

namespace hv::signal_server {

// The fields common to a presence proof and a signed decision as a body carries them.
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

// Ed25519 verification of `text` with a key and signature given as hexadecimal text.
bool verify_ed25519(std::string_view public_key_hex, std::string_view text,
                    std::string_view signature_hex);

// The signed texts, built by the same code and labels the devices use.
std::string presence_signing_text(const SignedFields& f, std::string_view device_name,
                                  std::string_view platform);
std::string decision_signing_text(const SignedFields& f, std::string_view request_id,
                                  std::string_view decision);

// Nonces seen from one device, forgotten after `keep_ms`.
class NonceLog {
 public:
  // False when the nonce was seen within the window; records it otherwise.
  bool remember(const std::string& nonce, std::uint64_t now_ms, std::uint64_t keep_ms);
  std::size_t size() const { return order_.size(); }

 private:
  std::deque<std::pair<std::uint64_t, std::string>> order_;
  std::unordered_set<std::string> seen_;
};

}  // namespace hv::signal_server
