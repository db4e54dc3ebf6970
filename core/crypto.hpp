#pragma once
// Thin wrappers over the system's cryptographic library for the primitives the program
// uses: SHA-256, Ed25519, X25519, HKDF-SHA256 and AES-256-GCM. Byte spans in and out;
// the library's own headers stay in the .cpp file.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace hv::core {

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 sha256(std::span<const std::uint8_t> data);

// SHA-256 over data handed in piece by piece; `finish` ends it (a later `update` starts
// nothing new: the object is spent).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void update(std::span<const std::uint8_t> data);
  Digest32 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Ed25519 (RFC 8032) with a 32-byte seed as the secret key. Verification also refuses a
// public key or signature commitment R that is of small order or not canonically encoded.
bool ed25519_public_from_seed(std::span<const std::uint8_t, 32> seed,
                              std::span<std::uint8_t, 32> public_key);
bool ed25519_sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message,
                  std::span<std::uint8_t, 64> signature);
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

// X25519 (RFC 7748). `x25519_shared` fails for a peer key that gives the all-zero secret.
bool x25519_public(std::span<const std::uint8_t, 32> secret,
                   std::span<std::uint8_t, 32> public_key);
bool x25519_shared(std::span<const std::uint8_t, 32> secret,
                   std::span<const std::uint8_t, 32> peer_public,
                   std::span<std::uint8_t, 32> shared);

// HKDF with SHA-256 (RFC 5869): extract with `salt`, expand with `info` into `out`.
// Fails when the library refuses the output length (more than 255 blocks).
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// AES-256-GCM with a 12-byte nonce; the sealed form is ciphertext followed by the 16-byte tag.
enum class AeadError { BadKey, BadNonce, Failed };
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
std::expected<std::vector<std::uint8_t>, AeadError> aes256gcm_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
// `Failed` also covers a tag that does not verify and input shorter than a tag.
std::expected<std::vector<std::uint8_t>, AeadError> aes256gcm_open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

// The same without allocating: seals `plaintext` into `out` (its size plus the tag), which
// may be the plaintext's own memory followed by room for the tag.
std::expected<void, AeadError> aes256gcm_seal_to(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> out);
// Opens `sealed` where it lies: the plaintext replaces the ciphertext and the view of it is
// returned. When the tag does not verify, the plaintext bytes are wiped.
std::expected<std::span<std::uint8_t>, AeadError> aes256gcm_open_in_place(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<std::uint8_t> sealed);

// AES-256-GCM under one key for many messages, one direction per object: the key is set
// up once, and each message only sets its nonce, so that sealing or opening allocates
// nothing. A failed opening leaves the object ready for the next message. Not for use
// from two threads at once.
class Aes256Gcm {
 public:
  enum class Direction : std::uint8_t { Seal, Open };
  static std::expected<Aes256Gcm, AeadError> create(std::span<const std::uint8_t> key,
                                                    Direction direction);
  Aes256Gcm(Aes256Gcm&&) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&&) noexcept;
  ~Aes256Gcm();

  Direction direction() const { return direction_; }
  // As aes256gcm_seal_to; Failed on an opening object.
  std::expected<void, AeadError> seal_to(std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> plaintext,
                                         std::span<std::uint8_t> out);
  // As aes256gcm_open_in_place; Failed on a sealing object.
  std::expected<std::span<std::uint8_t>, AeadError> open_in_place(
      std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
      std::span<std::uint8_t> sealed);

 private:
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  Aes256Gcm(std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx, Direction direction);
  std::expected<void, AeadError> run(std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> aad,
                                     std::span<const std::uint8_t> input,
                                     std::span<std::uint8_t> output, std::span<std::uint8_t> tag);

  std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx_;
  Direction direction_;
};

// Overwrites `bytes` with zeros, one store per byte, in a way the compiler keeps.
void secure_zero(std::span<std::uint8_t> bytes);

}  // namespace hv::core
