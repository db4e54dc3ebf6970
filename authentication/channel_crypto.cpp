#include "authentication/channel_crypto.hpp"

#include <cstdlib>

#include "authentication/labels.hpp"
#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace hv::authentication {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string_view crypto_error_text(CryptoError e) {
  switch (e) {
    case CryptoError::InvalidKey:
      return "geçersiz anahtar";
    case CryptoError::KeyDerivation:
      return "oturum anahtarı türetilemedi";
    case CryptoError::MessageTooLong:
      return "mesaj çok uzun";
    case CryptoError::CipherKey:
      return "anahtar geçersiz";
    case CryptoError::SealFailed:
      return "şifreleme başarısız";
    case CryptoError::ShortEnvelope:
      return "zarf kısa";
    case CryptoError::AuthFailed:
      return "şifre doğrulanamadı";
    case CryptoError::InvalidNonce:
      return "geçersiz nonce";
    case CryptoError::InvalidCiphertext:
      return "geçersiz şifreli metin";
  }
  return "şifreleme başarısız";
}

EphemeralKeyPair ephemeral_keypair_from_secret(const Secret32& secret) {
  std::array<std::uint8_t, 32> pub{};
  // Only a broken crypto library fails here.
  if (!core::x25519_public(secret.bytes(), pub)) std::abort();
  return EphemeralKeyPair{secret, core::hex_encode(pub)};
}

EphemeralKeyPair generate_ephemeral_keypair(core::RandomSource& random) {
  Secret32 secret;
  random.fill(secret.mutable_bytes());
  return ephemeral_keypair_from_secret(secret);
}

std::expected<std::array<std::uint8_t, 32>, CryptoError> parse_public_key_hex(
    std::string_view text) {
  std::array<std::uint8_t, 32> key{};
  if (!core::hex_decode_into(core::utf8_trim(text), key))
    return std::unexpected(CryptoError::InvalidKey);
  return key;
}

std::expected<Secret32, CryptoError> derive_session_key(const EphemeralKeyPair& own,
                                                        std::string_view peer_public_hex,
                                                        std::span<const std::uint8_t> salt) {
  auto peer = parse_public_key_hex(peer_public_hex);
  if (!peer) return std::unexpected(peer.error());
  Secret32 shared;
  if (!core::x25519_shared(own.secret.bytes(), *peer, shared.mutable_bytes())) {
    return std::unexpected(CryptoError::InvalidKey);
  }
  Secret32 key;
  if (!core::hkdf_sha256(salt, shared.bytes(), bytes_of(kChannelLabel), key.mutable_bytes())) {
    return std::unexpected(CryptoError::KeyDerivation);
  }
  return key;
}

std::string message_associated_data(std::string_view session_id, std::string_view sender_role,
                                    std::uint64_t seq) {
  std::string aad(kChannelLabel);
  aad.push_back('\n');
  aad.append(session_id);
  aad.push_back('\n');
  aad.append(sender_role);
  aad.push_back('\n');
  aad.append(std::to_string(seq));
  return aad;
}

std::expected<std::vector<std::uint8_t>, CryptoError> seal_message(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    std::uint64_t seq, std::span<const std::uint8_t> plaintext, core::RandomSource& random) {
  if (plaintext.size() > kMaxPlaintext) return std::unexpected(CryptoError::MessageTooLong);
  if (key.size() != 32) return std::unexpected(CryptoError::CipherKey);
  std::array<std::uint8_t, kNonceSize> nonce{};
  random.fill(nonce);
  const std::string aad = message_associated_data(session_id, sender_role, seq);
  auto sealed = core::aes256gcm_seal(key, nonce, bytes_of(aad), plaintext);
  if (!sealed) {
    return std::unexpected(sealed.error() == core::AeadError::BadKey ? CryptoError::CipherKey
                                                                     : CryptoError::SealFailed);
  }
  std::vector<std::uint8_t> out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  if (out.size() <= kNonceSize) return std::unexpected(CryptoError::SealFailed);
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> open_message(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    std::uint64_t seq, std::span<const std::uint8_t> sealed) {
  if (sealed.size() <= kNonceSize) return std::unexpected(CryptoError::ShortEnvelope);
  if (key.size() != 32) return std::unexpected(CryptoError::CipherKey);
  const std::string aad = message_associated_data(session_id, sender_role, seq);
  auto plain = core::aes256gcm_open(key, sealed.first(kNonceSize), bytes_of(aad),
                                    sealed.subspan(kNonceSize));
  if (!plain) {
    return std::unexpected(plain.error() == core::AeadError::BadKey ? CryptoError::CipherKey
                                                                    : CryptoError::AuthFailed);
  }
  return std::move(*plain);
}

std::optional<Envelope> envelope_from_sealed(std::uint64_t seq,
                                             std::span<const std::uint8_t> sealed) {
  if (sealed.size() <= kNonceSize) return std::nullopt;
  return Envelope{seq, core::hex_encode(sealed.first(kNonceSize)),
                  core::hex_encode(sealed.subspan(kNonceSize))};
}

std::expected<Envelope, CryptoError> seal_envelope(std::span<const std::uint8_t> key,
                                                   std::string_view session_id,
                                                   std::string_view sender_role, std::uint64_t seq,
                                                   std::span<const std::uint8_t> plaintext,
                                                   core::RandomSource& random) {
  auto sealed = seal_message(key, session_id, sender_role, seq, plaintext, random);
  if (!sealed) return std::unexpected(sealed.error());
  auto envelope = envelope_from_sealed(seq, *sealed);
  if (!envelope) return std::unexpected(CryptoError::SealFailed);
  return std::move(*envelope);
}

std::expected<std::vector<std::uint8_t>, CryptoError> open_envelope(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    const Envelope& envelope) {
  std::vector<std::uint8_t> sealed(kNonceSize);
  if (!core::hex_decode_into(core::utf8_trim(envelope.nonce_hex), sealed)) {
    return std::unexpected(CryptoError::InvalidNonce);
  }
  auto body = core::hex_decode(core::utf8_trim(envelope.ciphertext_hex));
  if (!body) return std::unexpected(CryptoError::InvalidCiphertext);
  sealed.insert(sealed.end(), body->begin(), body->end());
  return open_message(key, session_id, sender_role, envelope.seq, sealed);
}

}  // namespace hv::authentication
