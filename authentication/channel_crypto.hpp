#pragma once
// End-to-end crypto of a session: ephemeral X25519 key pairs, the HKDF-SHA256 session
// key, AES-256-GCM messages bound to session, sender role and sequence number, and the
// envelopes that carry sealed messages through the server.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authentication/records.hpp"
#include "authentication/secret.hpp"
#include "core/crypto.hpp"
#include "core/random.hpp"

namespace hv::authentication {

enum class CryptoError {
  InvalidKey,         // "geçersiz anahtar"
  KeyDerivation,      // "oturum anahtarı türetilemedi"
  MessageTooLong,     // "mesaj çok uzun"
  CipherKey,          // "anahtar geçersiz"
  SealFailed,         // "şifreleme başarısız"
  ShortEnvelope,      // "zarf kısa"
  AuthFailed,         // "şifre doğrulanamadı"
  InvalidNonce,       // "geçersiz nonce"
  InvalidCiphertext,  // "geçersiz şifreli metin"
};
std::string_view crypto_error_text(CryptoError e);

inline constexpr std::size_t kMaxPlaintext = 350000;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kSealOverhead = 28;  // nonce and tag

// One side's key pair for one session; the secret is wiped when the pair is dropped.
struct EphemeralKeyPair {
  Secret32 secret;
  std::string public_hex;  // 64 lower-case hex digits
};

EphemeralKeyPair generate_ephemeral_keypair(core::RandomSource& random = core::secure_random());
// The pair of a given secret (clamped by X25519 as RFC 7748 says).
EphemeralKeyPair ephemeral_keypair_from_secret(const Secret32& secret);

// Trimmed hex of exactly 32 bytes, either case.
std::expected<std::array<std::uint8_t, 32>, CryptoError> parse_public_key_hex(
    std::string_view text);

// X25519 of the own secret and the peer's key, then HKDF-SHA256 with `salt` and the
// channel label as info. A peer key that gives the all-zero secret is refused as invalid.
std::expected<Secret32, CryptoError> derive_session_key(const EphemeralKeyPair& own,
                                                        std::string_view peer_public_hex,
                                                        std::span<const std::uint8_t> salt);

// Nonce (12 random bytes) followed by ciphertext and tag.
std::expected<std::vector<std::uint8_t>, CryptoError> seal_message(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    std::uint64_t seq, std::span<const std::uint8_t> plaintext,
    core::RandomSource& random = core::secure_random());
std::expected<std::vector<std::uint8_t>, CryptoError> open_message(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    std::uint64_t seq, std::span<const std::uint8_t> sealed);

// The same without allocating: `out` holds exactly the plaintext's size plus
// kSealOverhead. The plaintext either lies where its ciphertext goes (right after the
// nonce: sealed in place) or does not overlap `out`.
std::expected<void, CryptoError> seal_message_into(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    std::uint64_t seq, std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
    core::RandomSource& random = core::secure_random());
// Opens a sealed message where it lies and returns the view of its plaintext, which
// follows the nonce inside `sealed`. On failure the ciphertext bytes are wiped: a caller
// that may want to read them another way must keep a copy.
std::expected<std::span<std::uint8_t>, CryptoError> open_message_in_place(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    std::uint64_t seq, std::span<std::uint8_t> sealed);

// One direction of a session's messages, kept for the channel's life: its cipher is set up
// on the first message and again only for another key, so that sealing or opening a
// message allocates nothing. A failed opening leaves it ready for the next message. Not
// for use from two threads at once; each channel and direction has its own.
class MessageCipher {
 public:
  using Direction = core::Aes256Gcm::Direction;
  explicit MessageCipher(Direction direction) : direction_(direction) {}

  // As seal_message_into; SealFailed for an opening cipher.
  std::expected<void, CryptoError> seal_into(std::span<const std::uint8_t> key,
                                             std::string_view session_id,
                                             std::string_view sender_role, std::uint64_t seq,
                                             std::span<const std::uint8_t> plaintext,
                                             std::span<std::uint8_t> out,
                                             core::RandomSource& random = core::secure_random());
  // As open_message_in_place; AuthFailed for a sealing cipher.
  std::expected<std::span<std::uint8_t>, CryptoError> open_in_place(
      std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
      std::uint64_t seq, std::span<std::uint8_t> sealed);

 private:
  // The cipher for `key`, set up when there is none yet or it was for another key.
  std::expected<core::Aes256Gcm*, CryptoError> cipher_for(std::span<const std::uint8_t> key);

  Direction direction_;
  Secret32 key_;  // the key cipher_ was set up with
  std::optional<core::Aes256Gcm> cipher_;
};

// Nothing when the sealed bytes are 12 or fewer.
std::optional<Envelope> envelope_from_sealed(std::uint64_t seq,
                                             std::span<const std::uint8_t> sealed);
std::expected<Envelope, CryptoError> seal_envelope(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    std::uint64_t seq, std::span<const std::uint8_t> plaintext,
    core::RandomSource& random = core::secure_random());
std::expected<std::vector<std::uint8_t>, CryptoError> open_envelope(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    const Envelope& envelope);

// The associated data: channel label, session ID, role and decimal sequence number,
// joined by line feeds.
std::string message_associated_data(std::string_view session_id, std::string_view sender_role,
                                    std::uint64_t seq);

}  // namespace hv::authentication
