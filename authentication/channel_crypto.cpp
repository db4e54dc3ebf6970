/*
 * Derives a session key from an X25519 exchange and uses it to seal and open messages with
 * AES-256-GCM. A key pair and the peer's hex key go through derive_session_key; the resulting 32
 * bytes are then handed to each seal or open call. The work on a message is done in MessageCipher,
 * which keeps its cipher between calls, while the free functions build one for a single call and
 * add buffers or hex envelopes around it. Both sides must pass the same key, session ID, sender
 * role and sequence number, because these are authenticated with the message and any difference
 * makes opening fail.
 */
#include "authentication/channel_crypto.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "authentication/labels.hpp"
#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace hv::authentication {

namespace {

// A view, not a copy: the text must outlive the span.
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
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new error has no text.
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
  // Any 32 random bytes will do as a secret, since X25519 clamps them when it uses them.
  random.fill(secret.mutable_bytes());
  return ephemeral_keypair_from_secret(secret);
}

std::expected<std::array<std::uint8_t, 32>, CryptoError> parse_public_key_hex(
    std::string_view text) {
  // The array's size sets the length the decoder must fill.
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
  // The raw shared secret never leaves this function; callers get only the HKDF output. Both sides
  // must use the same salt, or their keys differ and the first message fails to open.
  Secret32 key;
  if (!core::hkdf_sha256(salt, shared.bytes(), bytes_of(kChannelLabel), key.mutable_bytes())) {
    return std::unexpected(CryptoError::KeyDerivation);
  }
  return key;
}

namespace {

// The associated data of one message, on the stack when it fits (every session ID the
// server hands out does), so that sealing and opening allocate nothing.
class AssociatedData {
 public:
  // Joins the parts in one buffer. Session "abc", role "host" and number 7 give the label, "abc",
  // "host" and "7" on four lines, with no line feed after the last. The separators keep "ab" with
  // "c" distinct from "a" with "bc".
  AssociatedData(std::string_view session_id, std::string_view sender_role, std::uint64_t seq) {
    // 20 digits hold the largest 64-bit number, 18446744073709551615. to_chars writes no
    // terminating null, so the view below is bounded by the returned end.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, seq).ptr;
    const std::string_view parts[] = {
        kChannelLabel, "\n", session_id, "\n", sender_role, "\n", std::string_view(digits, end)};
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    // The heap is used only above 192 bytes: 192 stay inline, 193 do not. From here on, an empty
    // heap_ means that the text lies in inline_.
    if (total > inline_.size()) heap_.resize(total);
    char* out = heap_.empty() ? inline_.data() : heap_.data();
    for (auto p : parts) out = std::copy(p.begin(), p.end(), out);
    text_ = std::string_view(heap_.empty() ? inline_.data() : heap_.data(), total);
  }
  // text_ points into this object's own buffer, so a copied object would still refer to the buffer
  // of the first.
  AssociatedData(const AssociatedData&) = delete;
  AssociatedData& operator=(const AssociatedData&) = delete;

  std::string_view text() const { return text_; }
  std::span<const std::uint8_t> bytes() const { return bytes_of(text_); }

 private:
  std::array<char, 192> inline_;
  std::string heap_;
  std::string_view text_;
};

CryptoError seal_error(core::AeadError e) {
  return e == core::AeadError::BadKey ? CryptoError::CipherKey : CryptoError::SealFailed;
}
// Everything but a bad key becomes AuthFailed, so a wrong key of the right length, altered bytes
// and a different sequence number look the same to the caller.
CryptoError open_error(core::AeadError e) {
  return e == core::AeadError::BadKey ? CryptoError::CipherKey : CryptoError::AuthFailed;
}

}  // namespace

std::string message_associated_data(std::string_view session_id, std::string_view sender_role,
                                    std::uint64_t seq) {
  return std::string(AssociatedData(session_id, sender_role, seq).text());
}

// The returned pointer refers to cipher_, so it holds only until a call with another key replaces
// it or this object goes.
std::expected<core::Aes256Gcm*, CryptoError> MessageCipher::cipher_for(
    std::span<const std::uint8_t> key) {
  if (key.size() != 32) return std::unexpected(CryptoError::CipherKey);
  if (cipher_ && std::ranges::equal(key, key_.bytes())) return &*cipher_;
  // Dropped before the new one is made: if that fails, key_ still holds the old key, but with no
  // cipher_ it is not consulted and the next call sets up afresh.
  cipher_.reset();
  auto made = core::Aes256Gcm::create(key, direction_);
  if (!made) return std::unexpected(CryptoError::CipherKey);
  std::copy(key.begin(), key.end(), key_.mutable_bytes().begin());
  cipher_ = std::move(*made);
  return &*cipher_;
}

std::expected<void, CryptoError> MessageCipher::seal_into(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    std::uint64_t seq, std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
    core::RandomSource& random) {
  // All checks come before the first write, so a refused call leaves the output untouched and
  // draws no random bytes. Exactly 350000 bytes are still accepted.
  if (plaintext.size() > kMaxPlaintext) return std::unexpected(CryptoError::MessageTooLong);
  if (direction_ != Direction::Seal) return std::unexpected(CryptoError::SealFailed);
  auto cipher = cipher_for(key);
  if (!cipher) return std::unexpected(cipher.error());
  // A plaintext of 100 bytes needs 128: 12 for the nonce, 100 for the ciphertext and 16 for the
  // tag.
  if (out.size() != plaintext.size() + kSealOverhead)
    return std::unexpected(CryptoError::SealFailed);
  // GCM breaks down when a nonce repeats under one key, so each message draws a new one. Writing
  // it first does not harm a plaintext sealed in place, which starts right after these 12 bytes.
  random.fill(out.first(kNonceSize));
  const AssociatedData aad(session_id, sender_role, seq);
  auto sealed =
      (*cipher)->seal_to(out.first(kNonceSize), aad.bytes(), plaintext, out.subspan(kNonceSize));
  if (!sealed) return std::unexpected(seal_error(sealed.error()));
  return {};
}

std::expected<std::span<std::uint8_t>, CryptoError> MessageCipher::open_in_place(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    std::uint64_t seq, std::span<std::uint8_t> sealed) {
  if (sealed.size() <= kNonceSize) return std::unexpected(CryptoError::ShortEnvelope);
  if (direction_ != Direction::Open) return std::unexpected(CryptoError::AuthFailed);
  auto cipher = cipher_for(key);
  if (!cipher) return std::unexpected(cipher.error());
  const AssociatedData aad(session_id, sender_role, seq);
  auto plain =
      (*cipher)->open_in_place(sealed.first(kNonceSize), aad.bytes(), sealed.subspan(kNonceSize));
  if (!plain) return std::unexpected(open_error(plain.error()));
  return *plain;
}

std::expected<void, CryptoError> seal_message_into(std::span<const std::uint8_t> key,
                                                   std::string_view session_id,
                                                   std::string_view sender_role, std::uint64_t seq,
                                                   std::span<const std::uint8_t> plaintext,
                                                   std::span<std::uint8_t> out,
                                                   core::RandomSource& random) {
  return MessageCipher(MessageCipher::Direction::Seal)
      .seal_into(key, session_id, sender_role, seq, plaintext, out, random);
}

std::expected<std::vector<std::uint8_t>, CryptoError> seal_message(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    std::uint64_t seq, std::span<const std::uint8_t> plaintext, core::RandomSource& random) {
  // Checked here as well, so that an oversized message is refused before its buffer is allocated.
  if (plaintext.size() > kMaxPlaintext) return std::unexpected(CryptoError::MessageTooLong);
  std::vector<std::uint8_t> out(plaintext.size() + kSealOverhead);
  auto r = seal_message_into(key, session_id, sender_role, seq, plaintext, out, random);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::span<std::uint8_t>, CryptoError> open_message_in_place(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    std::uint64_t seq, std::span<std::uint8_t> sealed) {
  // The cipher is a temporary, but the returned view lies in the caller's buffer and outlives it.
  return MessageCipher(MessageCipher::Direction::Open)
      .open_in_place(key, session_id, sender_role, seq, sealed);
}

std::expected<std::vector<std::uint8_t>, CryptoError> open_message(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    std::uint64_t seq, std::span<const std::uint8_t> sealed) {
  if (sealed.size() <= kNonceSize) return std::unexpected(CryptoError::ShortEnvelope);
  if (key.size() != 32) return std::unexpected(CryptoError::CipherKey);
  // Opening works on a copy, so the caller's sealed bytes survive a failure.
  std::vector<std::uint8_t> out(sealed.begin(), sealed.end());
  auto plain = open_message_in_place(key, session_id, sender_role, seq, out);
  if (!plain) return std::unexpected(plain.error());
  // The plaintext follows the nonce; move it to the front.
  std::memmove(out.data(), plain->data(), plain->size());
  // For 128 sealed bytes, the 100 of plaintext move from offset 12 to 0 and the rest is cut off.
  out.resize(plain->size());
  return out;
}

std::optional<Envelope> envelope_from_sealed(std::uint64_t seq,
                                             std::span<const std::uint8_t> sealed) {
  if (sealed.size() <= kNonceSize) return std::nullopt;
  // 128 sealed bytes become 24 hex digits of nonce and 232 of ciphertext with tag.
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
  // Not expected after a successful seal, whose result has at least 28 bytes even for an empty
  // plaintext.
  if (!envelope) return std::unexpected(CryptoError::SealFailed);
  return std::move(*envelope);
}

std::expected<std::vector<std::uint8_t>, CryptoError> open_envelope(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view sender_role,
    const Envelope& envelope) {
  // Sized to the nonce first, so that the decoder fills exactly 12 bytes; the body is appended
  // afterwards to restore the sealed layout.
  std::vector<std::uint8_t> sealed(kNonceSize);
  if (!core::hex_decode_into(core::utf8_trim(envelope.nonce_hex), sealed)) {
    return std::unexpected(CryptoError::InvalidNonce);
  }
  auto body = core::hex_decode(core::utf8_trim(envelope.ciphertext_hex));
  if (!body) return std::unexpected(CryptoError::InvalidCiphertext);
  sealed.insert(sealed.end(), body->begin(), body->end());
  // A body that decoded to nothing leaves 12 bytes, refused there as ShortEnvelope. The sequence
  // number is the envelope's own: changing it fails authentication, but it is not compared here
  // with an expected one.
  return open_message(key, session_id, sender_role, envelope.seq, sealed);
}

}  // namespace hv::authentication
