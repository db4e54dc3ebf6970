// Published test vectors run through our wrappers: RFC 8032 (Ed25519, via the device
// identity), RFC 7748 (X25519, via the ephemeral key pair) and RFC 5869 (HKDF-SHA256).
#include <gtest/gtest.h>

#include "authentication/channel_crypto.hpp"
#include "authentication/identity.hpp"
#include "authentication/labels.hpp"
#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "testing/byte_strings.hpp"

namespace hv::authentication {
namespace {

using hv::testing::hex_bytes;
// The span has a fixed length of 32 that is not checked against the decoded bytes, so s must hold
// at least 64 hex digits; a shorter string would make it read past the end of the buffer.
Secret32 secret_of(std::string_view s) {
  auto bytes = hex_bytes(s);
  return Secret32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// Each case runs one secret through the whole chain: the public key derived from it, the signature
// made with it, and verification of that signature under the derived key.
TEST(IdentityEd25519Vectors, Rfc8032TestVectors) {
  struct Case {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd2"
       "5bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c"
       "387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc659"
       "4a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key);
    auto id =
        DeviceIdentity::from_secret(secret_of(c.secret), 0, "123456789", IdentitySource::Loaded);
    EXPECT_EQ(id.public_key_hex(), c.public_key);
    // Ed25519 draws no random nonce when signing, so the same secret and message give the same 64
    // bytes, and the whole signature can be compared with the published one.
    auto sig = id.sign(hex_bytes(c.message));
    EXPECT_EQ(core::hex_encode(sig), c.signature);
    EXPECT_TRUE(core::ed25519_verify(id.public_key(), hex_bytes(c.message), sig));
    // Byte 5 lies in R, the first 32 bytes of the signature. Flipping a single bit there must be
    // enough to turn the accepted signature into a refused one.
    sig[5] ^= 0x10;
    EXPECT_FALSE(core::ed25519_verify(id.public_key(), hex_bytes(c.message), sig));
  }
}

// A public key or commitment R of small order, or encoded with y at or above the field
// prime, is refused: with the identity key and S = 0 every message would "verify", and with
// R the identity a key holder can make a second signature for a message it signed.
TEST(IdentityEd25519Vectors, DegenerateKeysAndCommitmentsNeverVerify) {
  // Sixty digits are 30 bytes, so one byte in front and one behind make a full 32-byte encoding.
  const std::string ff30(60, 'f');
  const std::string identity = "01" + std::string(62, '0');
  const std::string zero_s(64, '0');
  // Encodings are little-endian y, with the sign of x in the top bit of the last byte. So "ed",
  // thirty "ff" and "7f" is 2^255 - 19, the field prime p itself, and starting with "ec" instead
  // gives p - 1, which is the point of order 2.
  const std::string degenerate[] = {
      identity,                                                            // order 1
      "01" + std::string(60, '0') + "80",                                  // order 1, x sign set
      std::string(64, '0'),                                                // order 4
      std::string(62, '0') + "80",                                         // order 4
      "ec" + ff30 + "7f",                                                  // order 2
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
      "ed" + ff30 + "7f",                                                  // y = p
      "ee" + ff30 + "7f",                                                  // y = p + 1
      "ff" + ff30 + "ff",                                                  // y = 2^255 - 1
  };
  const auto message = hex_bytes("616e79206d657373616765");  // "any message"
  for (const auto& key : degenerate) {
    SCOPED_TRACE(key);
    const auto k = hex_bytes(key);
    // Verification asks whether S·B = R + k·A. With S = 0 the left side is the identity, so a key
    // A of small order can satisfy it with R the identity when k is a multiple of that order, or
    // with R = A when k + 1 is. Trying both values of R covers both ways.
    for (const auto& r : {identity, key}) {
      const auto sig = hex_bytes(r + zero_s);
      EXPECT_FALSE(core::ed25519_verify(std::span<const std::uint8_t, 32>(k.data(), 32), message,
                                        std::span<const std::uint8_t, 64>(sig.data(), 64)));
    }
  }

  // With the key of the first RFC 8032 vector: R the identity and S = k·a mod L.
  const auto key = hex_bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The key is a normal one here and S satisfies the equation for this R, so the refusal has to
  // come from the check on R. S depends on k, which hashes R, the key and the message: if the
  // message above changes, S must be computed again, or the test would pass merely because the
  // equation fails.
  const auto sig =
      hex_bytes(identity + "0c871e8b46f4c0242adba4abe5a2c6329e123283fe6ce73c4bcb00eb7a05f308");
  EXPECT_FALSE(core::ed25519_verify(std::span<const std::uint8_t, 32>(key.data(), 32), message,
                                    std::span<const std::uint8_t, 64>(sig.data(), 64)));
}

TEST(ChannelCryptoVectors, Rfc7748X25519) {
  // Section 5.2: one scalar multiplication.
  std::array<std::uint8_t, 32> out{};
  auto scalar = hex_bytes("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto u = hex_bytes("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  // The scalar goes in unclamped. X25519 clears the low three bits of the first byte (a5 becomes
  // a0) and the top bit of the last (c4 becomes 44), so the expected result also depends on that
  // step being done below this call.
  ASSERT_TRUE(core::x25519_shared(std::span<const std::uint8_t, 32>(scalar.data(), 32),
                                  std::span<const std::uint8_t, 32>(u.data(), 32), out));
  EXPECT_EQ(core::hex_encode(out),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Section 6.1: Diffie-Hellman through the key pair type.
  auto alice = ephemeral_keypair_from_secret(
      secret_of("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = ephemeral_keypair_from_secret(
      secret_of("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(alice.public_hex, "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(bob.public_hex, "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  auto bob_pub = hex_bytes(bob.public_hex);
  // Alice's secret is combined with Bob's public key decoded from its hex form, which is also the
  // form derive_session_key takes for the peer below.
  ASSERT_TRUE(core::x25519_shared(alice.secret.bytes(),
                                  std::span<const std::uint8_t, 32>(bob_pub.data(), 32), out));
  EXPECT_EQ(core::hex_encode(out), shared);

  // The session key is HKDF over exactly that shared secret, salted with the session ID.
  const std::string session = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // The salt is the session ID as text, 36 characters with its hyphens, not the 16 bytes those
  // digits would decode to. Both ends must use the same form or their keys differ.
  const std::span<const std::uint8_t> salt(reinterpret_cast<const std::uint8_t*>(session.data()),
                                           session.size());
  auto key = derive_session_key(alice, bob.public_hex, salt);
  ASSERT_TRUE(key.has_value());
  std::array<std::uint8_t, 32> expect{};
  auto ikm = hex_bytes(shared);
  // The expected key comes from the same HKDF wrapper, so this part checks which inputs
  // derive_session_key feeds in and in what roles: session ID as salt, shared secret as key
  // material, kChannelLabel as info. The wrapper's own output is checked against fixed vectors in
  // the next test.
  ASSERT_TRUE(core::hkdf_sha256(
      salt, ikm,
      {reinterpret_cast<const std::uint8_t*>(kChannelLabel.data()), kChannelLabel.size()}, expect));
  EXPECT_EQ(core::hex_encode(key->bytes()), core::hex_encode(expect));
}

TEST(ChannelCryptoVectors, Rfc5869HkdfSha256) {
  // The lengths are not multiples of the 32-byte hash: 42 is one block plus 10 bytes, and 82 is
  // two blocks plus 18. Each case therefore also checks that the last block is cut short
  // correctly.
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    std::size_t length;
    const char* okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2"
       "d2e2f"
       "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8"
       "d8e8f"
       "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcd"
       "ddedf"
       "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.okm);
    std::vector<std::uint8_t> okm(c.length);
    // The wrapper takes the salt before the key material, the reverse of the field order in Case.
    // The number of bytes produced is set by the size of okm.
    ASSERT_TRUE(core::hkdf_sha256(hex_bytes(c.salt), hex_bytes(c.ikm), hex_bytes(c.info), okm));
    EXPECT_EQ(core::hex_encode(okm), c.okm);
  }
  // More than 255 blocks cannot be expanded.
  std::vector<std::uint8_t> too_long(255 * 32 + 1);
  // HKDF numbers its blocks with a single byte starting at 1, so 255 * 32 = 8160 bytes is the
  // limit. One byte more would need block 256, and the call must report failure instead of
  // wrapping the counter.
  EXPECT_FALSE(core::hkdf_sha256(hex_bytes("00"), hex_bytes("0b"), {}, too_long));
}

}  // namespace
}  // namespace hv::authentication
