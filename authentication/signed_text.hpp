#pragma once
// Texts the device signs for the signalling server: its presence and its leaving, its
// decision on a connection request and the host's handshake offer. Each text is a label line and
// one field per line, joined by line feeds without a final one.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "authentication/connection.hpp"
#include "authentication/identity.hpp"
#include "authentication/records.hpp"
#include "core/random.hpp"

namespace hv::authentication {

enum class SignedTextError { InvalidDecision, InvalidRequestId, InvalidKey, InvalidSession };
// "geçersiz karar", "geçersiz istek kimliği", "geçersiz anahtar", "geçersiz oturum".
std::string_view signed_text_error_text(SignedTextError e);

// The platform line of the presence text, as the server knows it.
inline constexpr std::string_view kPresencePlatform = "windows";

std::string presence_text(std::string_view display_id, std::string_view public_key_hex,
                          std::string_view device_name, std::string_view platform,
                          uint128 timestamp_unix_ms, std::string_view nonce_hex);
std::string offline_text(std::string_view display_id, std::string_view public_key_hex,
                         uint128 timestamp_unix_ms, std::string_view nonce_hex);
std::string signal_signing_text(std::string_view display_id, std::string_view public_key_hex,
                                std::string_view request_id, std::string_view decision,
                                uint128 timestamp_unix_ms, std::string_view nonce_hex);
std::string operator_request_text(std::string_view host_display_id,
                                  std::string_view operator_public_key_hex,
                                  uint128 timestamp_unix_ms, std::string_view nonce_hex);
std::string handshake_transcript(std::string_view session_id, std::string_view ephemeral_public_hex,
                                 uint128 timestamp_unix_ms, std::string_view nonce_hex);

// 32 to 36 bytes, each a decimal digit, a-f, A-F or a hyphen.
bool is_valid_request_id(std::string_view id);

// Control characters removed, the first 64 characters kept, white space trimmed.
std::string sanitize_device_name(std::string_view name);
// COMPUTERNAME, else HOSTNAME (each when set and valid UTF-8, also when empty), else the
// system's host name, else "Bu bilgisayar".
std::string presence_device_name();

std::array<std::uint8_t, 64> sign_with_device_key(const ConnectionState& state,
                                                  std::string_view text);

// Signs the presence of the identity; the record repeats the cleaned signed lines.
PresenceProof sign_presence_text(const DeviceIdentity& identity, std::string_view device_name,
                                 std::string_view platform, uint128 timestamp_unix_ms,
                                 core::RandomSource& random = core::secure_random());
// The presence for this device now.
PresenceProof build_presence(const ConnectionState& state);

// The identity's word that it leaves the directory.
OfflineNotice sign_offline_notice(const DeviceIdentity& identity, uint128 timestamp_unix_ms,
                                  core::RandomSource& random = core::secure_random());
// That word for this device now.
OfflineNotice build_offline_notice(const ConnectionState& state);

// `decision`: "accept", "reject", "busy" (declined because another session runs) or
// "disconnect".
std::expected<SignedDecision, SignedTextError> build_signed_decision(
    std::string_view display_id, std::string_view public_key_hex, const ConnectionState& state,
    std::string_view request_id, std::string_view decision, uint128 timestamp_unix_ms);
std::expected<SignedDecision, SignedTextError> build_signed_decision(
    std::string_view display_id, std::string_view public_key_hex, const DeviceIdentity& identity,
    std::string_view request_id, std::string_view decision, uint128 timestamp_unix_ms,
    core::RandomSource& random = core::secure_random());

// The operator device's proof on a request to `host_display_id` (nine digits): it names
// the host, so that no other host can pass it on as a request to a third.
OperatorProof sign_operator_request(const DeviceIdentity& identity,
                                    std::string_view host_display_id, uint128 timestamp_unix_ms,
                                    core::RandomSource& random = core::secure_random());
// The device a request to `host_display_id` proves it comes from; none when the proof is
// malformed or its signature does not hold.
std::optional<ProvenOperator> verify_operator_request(const OperatorProof& proof,
                                                      std::string_view host_display_id);

// True when `offer` is signed by the device key `host_public_key_hex` (64 hex digits).
bool verify_handshake_offer(const HandshakeOffer& offer, std::string_view host_public_key_hex);

// `ephemeral_public_hex` is signed and carried exactly as passed.
std::expected<HandshakeOffer, SignedTextError> build_handshake_offer(
    std::string_view session_id, std::string_view ephemeral_public_hex,
    const ConnectionState& state, uint128 timestamp_unix_ms);
std::expected<HandshakeOffer, SignedTextError> build_handshake_offer(
    std::string_view session_id, std::string_view ephemeral_public_hex,
    const DeviceIdentity& identity, uint128 timestamp_unix_ms,
    core::RandomSource& random = core::secure_random());

}  // namespace hv::authentication
