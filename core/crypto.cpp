/*
 * Wraps OpenSSL's EVP calls behind byte spans for hashing, signatures, key agreement, key
 * derivation and authenticated encryption. Library objects live in unique_ptr aliases, so early
 * returns free them. The Ed25519 and X25519 functions build key objects from raw bytes on each
 * call. All encryption meets in Aes256Gcm::run: the vector functions call the span functions,
 * these make an Aes256Gcm for one message, and its two public operations split the buffer into
 * body and tag before calling run.
 */
#include "core/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <memory>

namespace hv::core {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Gives a null Pkey when the library refuses; callers must test it. Ed25519 seeds and X25519
// secrets are both 32 bytes, so `type` alone selects the algorithm.
Pkey private_key(int type, std::span<const std::uint8_t, 32> secret) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
}

// Accepts a null key so that callers can pass the result of private_key straight in. `len` goes in
// as the room available and comes back as the bytes written.
bool raw_public(const Pkey& key, std::span<std::uint8_t, 32> out) {
  if (!key) return false;
  std::size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == out.size();
}

// Whether a point encoding is one no honest key or signature holds: a y coordinate at or
// above the field prime 2^255 - 19 (a non-canonical encoding), or the y of one of the eight
// points of small order, whatever the sign bit. With such a public key and commitment R a
// signature can be made to verify without any secret (the identity key with S = 0 verifies
// every message), so they are refused before the library sees them.
bool is_degenerate_point(std::span<const std::uint8_t, 32> encoded) {
  std::array<std::uint8_t, 32> y{};
  std::copy(encoded.begin(), encoded.end(), y.begin());
  // The encoding is little-endian, so the top bit of byte 31 carries the sign. Clearing it lets
  // one table entry stand for both x and -x.
  y[31] &= 0x7f;  // the sign bit of x
  // Little-endian 2^255 - 19: every y from it up (19 values) is non-canonical.
  const bool top_all_ones = y[31] == 0x7f && std::all_of(y.begin() + 1, y.begin() + 31,
                                                         [](std::uint8_t b) { return b == 0xff; });
  // With the upper bytes at their maximum, the low byte decides: 0xed is p itself and 0xff is p +
  // 18. 0xec gives p - 1, which is canonical and is left to the table.
  if (top_all_ones && y[0] >= 0xed) return true;
  // y of the small-order points: 0 (order 4), 1 (order 1), p - 1 (order 2) and the two of
  // order 8.
  static constexpr std::array<std::array<std::uint8_t, 32>, 5> kSmallOrderY = {{
      {},
      {0x01},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
       0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
       0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
       0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
       0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
  }};
  // Five values cover the eight points: orders 1 and 2 have one point each, y = 0 has two, and
  // each order-8 y has two.
  return std::find(kSmallOrderY.begin(), kSmallOrderY.end(), y) != kSmallOrderY.end();
}

}  // namespace

Digest32 sha256(std::span<const std::uint8_t> data) {
  Digest32 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

struct Sha256Stream::State {
  MdCtx ctx{EVP_MD_CTX_new()};
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
}
// The destructor and moves are defaulted here, where State is complete, because unique_ptr cannot
// delete an incomplete type.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::span<const std::uint8_t> data) {
  // A null state means the object was finished or moved from, and the data is then dropped. Piece
  // boundaries do not matter: "ab" then "c" hashes like "abc".
  if (state_ && !data.empty()) EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

Digest32 Sha256Stream::finish() {
  Digest32 out{};
  unsigned int len = 0;
  if (state_) EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len);
  // Dropping the state marks the object as spent: a second finish returns 32 zero bytes rather
  // than a digest.
  state_.reset();
  return out;
}

bool ed25519_public_from_seed(std::span<const std::uint8_t, 32> seed,
                              std::span<std::uint8_t, 32> public_key) {
  return raw_public(private_key(EVP_PKEY_ED25519, seed), public_key);
}

bool ed25519_sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message,
                  std::span<std::uint8_t, 64> signature) {
  Pkey key = private_key(EVP_PKEY_ED25519, seed);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // Ed25519 does its own hashing, so the digest argument must be null, and the message has to go
  // through the one-shot call below instead of update and final steps.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  std::size_t len = signature.size();
  return EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) == 1 &&
         len == signature.size();
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  // The first 32 signature bytes are the commitment R, the last 32 the scalar S. Only R is a
  // point, so S is left to the library.
  if (is_degenerate_point(public_key) || is_degenerate_point(signature.first<32>())) return false;
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // A mismatch gives 0 and other errors may give a negative value; comparing with 1 keeps a
  // negative value from counting as true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

bool x25519_public(std::span<const std::uint8_t, 32> secret,
                   std::span<std::uint8_t, 32> public_key) {
  return raw_public(private_key(EVP_PKEY_X25519, secret), public_key);
}

bool x25519_shared(std::span<const std::uint8_t, 32> secret,
                   std::span<const std::uint8_t, 32> peer_public,
                   std::span<std::uint8_t, 32> shared) {
  Pkey own = private_key(EVP_PKEY_X25519, secret);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                        peer_public.size()));
  if (!own || !peer) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return false;
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return false;
  std::size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    // The buffer may already hold part of a secret.
    secure_zero(shared);
    return false;
  }
  // The library already refuses a small-order peer key; check once more here so that the
  // guarantee does not depend on its version.
  std::uint8_t any = 0;
  // The OR is zero only if all 32 bytes are. There is no early exit, so the timing does not depend
  // on where a nonzero byte stands.
  for (std::uint8_t b : shared) any |= b;
  if (any == 0) return false;
  return true;
}

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // Digest, salt, key and info can be set only after derive_init. As no mode is chosen, the derive
  // call at the end runs both extract and expand.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return false;
  if (EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1) return false;
  // An empty salt is valid (RFC 5869 then uses zeros); the library wants a non-null pointer.
  static const std::uint8_t kEmpty[1] = {0};
  if (EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.empty() ? kEmpty : salt.data(),
                                  static_cast<int>(salt.size())) != 1)
    return false;
  if (EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.empty() ? kEmpty : ikm.data(),
                                 static_cast<int>(ikm.size())) != 1)
    return false;
  if (!info.empty() &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) != 1)
    return false;
  std::size_t len = out.size();
  // SHA-256 blocks are 32 bytes, so the limit of 255 blocks is 8160 bytes; a request for 8161
  // fails here.
  return EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

namespace {

// Lets the one-shot functions reject bad sizes before a context is allocated. The key is tested
// first, so a call with both wrong reports BadKey.
std::expected<void, AeadError> check_key_and_nonce(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> nonce) {
  if (key.size() != 32) return std::unexpected(AeadError::BadKey);
  if (nonce.size() != kGcmNonceSize) return std::unexpected(AeadError::BadNonce);
  return {};
}

}  // namespace

void Aes256Gcm::ContextFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// `ctx` must already hold a key and be set up for `direction`, as create does: run keeps the
// context's own direction and uses direction_ only to choose how the tag is handled.
Aes256Gcm::Aes256Gcm(std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx, Direction direction)
    : ctx_(std::move(ctx)), direction_(direction) {}
Aes256Gcm::Aes256Gcm(Aes256Gcm&&) noexcept = default;
Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&&) noexcept = default;
Aes256Gcm::~Aes256Gcm() = default;

std::expected<Aes256Gcm, AeadError> Aes256Gcm::create(std::span<const std::uint8_t> key,
                                                      Direction direction) {
  // The library takes the key as a bare pointer and reads 32 bytes, so a shorter span would be
  // read past its end.
  if (key.size() != 32) return std::unexpected(AeadError::BadKey);
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(AeadError::Failed);
  // The key schedule is made here once; each message then sets only its nonce.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr,
                        direction == Direction::Seal ? 1 : 0) != 1)
    return std::unexpected(AeadError::BadKey);
  return Aes256Gcm(std::move(ctx), direction);
}

// Runs AES-256-GCM over `input` into `output` (the same memory, or not overlapping). Sealing
// writes the tag into `tag`; opening checks it and wipes `output` when it does not verify.
std::expected<void, AeadError> Aes256Gcm::run(std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> input,
                                              std::span<std::uint8_t> output,
                                              std::span<std::uint8_t> tag) {
  const bool seal = direction_ == Direction::Seal;
  if (nonce.size() != kGcmNonceSize) return std::unexpected(AeadError::BadNonce);
  if (output.size() != input.size() || tag.size() != kGcmTagSize)
    return std::unexpected(AeadError::Failed);
  // A null cipher and key keep the context's key and only start a new message.
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), -1) != 1)
    return std::unexpected(AeadError::Failed);
  int len = 0;
  // A null output marks these bytes as associated data, authenticated but not encrypted. They must
  // go in before the body.
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx_.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(AeadError::Failed);
  if (!input.empty() && EVP_CipherUpdate(ctx_.get(), output.data(), &len, input.data(),
                                         static_cast<int>(input.size())) != 1) {
    secure_zero(output);
    return std::unexpected(AeadError::Failed);
  }
  // When opening, the expected tag must be in place before the final call, which compares it with
  // the computed one.
  if (!seal &&
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    secure_zero(output);
    return std::unexpected(AeadError::Failed);
  }
  // GCM produces no output at the end; the buffer only satisfies the interface.
  std::uint8_t final_block[16];
  int tail = 0;
  // When opening, a wrong tag shows only here. The unverified plaintext is already in `output`, so
  // it must be wiped before returning.
  if (EVP_CipherFinal_ex(ctx_.get(), final_block, &tail) != 1) {
    secure_zero(output);
    return std::unexpected(AeadError::Failed);
  }
  if (seal && EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag.data()) != 1)
    return std::unexpected(AeadError::Failed);
  return {};
}

std::expected<void, AeadError> Aes256Gcm::seal_to(std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> aad,
                                                  std::span<const std::uint8_t> plaintext,
                                                  std::span<std::uint8_t> out) {
  // For a 100-byte plaintext `out` must be 116 bytes: ciphertext in 0 to 99, tag in 100 to 115.
  // The caller must choose a nonce not used before with this key, since a repeat under GCM reveals
  // relations between plaintexts and lets tags be forged.
  if (direction_ != Direction::Seal || out.size() != plaintext.size() + kGcmTagSize)
    return std::unexpected(AeadError::Failed);
  return run(nonce, aad, plaintext, out.first(plaintext.size()), out.subspan(plaintext.size()));
}

std::expected<std::span<std::uint8_t>, AeadError> Aes256Gcm::open_in_place(
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
    std::span<std::uint8_t> sealed) {
  // The size test also keeps the subtraction below from wrapping. Exactly 16 bytes is accepted as
  // a tag over an empty body.
  if (direction_ != Direction::Open || sealed.size() < kGcmTagSize)
    return std::unexpected(AeadError::Failed);
  const auto body = sealed.first(sealed.size() - kGcmTagSize);
  auto r = run(nonce, aad, body, body, sealed.subspan(body.size()));
  if (!r) return std::unexpected(r.error());
  return body;
}

std::expected<void, AeadError> aes256gcm_seal_to(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> out) {
  if (auto r = check_key_and_nonce(key, nonce); !r) return r;
  auto cipher = Aes256Gcm::create(key, Aes256Gcm::Direction::Seal);
  if (!cipher) return std::unexpected(cipher.error());
  return cipher->seal_to(nonce, aad, plaintext, out);
}

std::expected<std::span<std::uint8_t>, AeadError> aes256gcm_open_in_place(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<std::uint8_t> sealed) {
  if (auto r = check_key_and_nonce(key, nonce); !r) return std::unexpected(r.error());
  auto cipher = Aes256Gcm::create(key, Aes256Gcm::Direction::Open);
  if (!cipher) return std::unexpected(cipher.error());
  // The returned span points into `sealed`, not into the local cipher, so it lasts as long as the
  // caller's buffer.
  return cipher->open_in_place(nonce, aad, sealed);
}

std::expected<std::vector<std::uint8_t>, AeadError> aes256gcm_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagSize);
  auto r = aes256gcm_seal_to(key, nonce, aad, plaintext, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<std::uint8_t>, AeadError> aes256gcm_open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  std::vector<std::uint8_t> out(sealed.begin(), sealed.end());
  auto plain = aes256gcm_open_in_place(key, nonce, aad, out);
  if (!plain) return std::unexpected(plain.error());
  // The plaintext starts at the front of the copy, so cutting off the last 16 bytes removes just
  // the tag.
  out.resize(plain->size());
  return out;
}

void secure_zero(std::span<std::uint8_t> bytes) {
  // Stores through a volatile pointer stay even when the buffer is never read again, where a plain
  // memset could be dropped.
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace hv::core
