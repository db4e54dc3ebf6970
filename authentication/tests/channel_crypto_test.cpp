/*
 * Exercises the sealed message format between a host and a viewer, from key agreement to hex
 * envelopes. The fixture makes two fresh key pairs and derives the host's session key, which most
 * tests then use with a session id, a role and a sequence number to seal and open. Opening must
 * succeed only when key, session, role and number all match those used for sealing. Seeded
 * generators fix the nonce wherever two ways of sealing are compared byte by byte. The copying,
 * in-place, kept-cipher and envelope forms are checked against the same error values or texts.
 */
#include "authentication/channel_crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/hex.hpp"
#include "core/random.hpp"

namespace hv::authentication {
namespace {

// Views the characters without copying them, so the text must outlive the span. Literals and the
// fixture's session_ do; a temporary string would last only until the end of the full expression.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class ChannelCrypto : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = generate_ephemeral_keypair();
    viewer_ = generate_ephemeral_keypair();
    // key_ is derived from the host's private side, so a test that wants to prove agreement must
    // derive again from the viewer's side.
    auto k = derive_session_key(host_, viewer_.public_hex, bytes(session_));
    ASSERT_TRUE(k.has_value());
    key_ = *k;
  }
  std::span<const std::uint8_t> key() const { return key_.bytes(); }

  const std::string session_ = "5f2b8c4e-1a3d-4e6f-9b7a-0c1d2e3f4a5b";
  EphemeralKeyPair host_, viewer_;
  Secret32 key_;
};

TEST_F(ChannelCrypto, BothSidesDeriveTheSameKeyPerSession) {
  // The roles are swapped here: the viewer's own pair with the host's public key must lead to the
  // key SetUp got the other way round.
  auto viewer_key = derive_session_key(viewer_, host_.public_hex, bytes(session_));
  ASSERT_TRUE(viewer_key.has_value());
  EXPECT_EQ(*viewer_key, key_);
  // Only the session bytes differ from the derivation above, so the different key shows that the
  // session id goes into the derivation.
  auto other_session = derive_session_key(viewer_, host_.public_hex, bytes("another-session"));
  ASSERT_TRUE(other_session.has_value());
  EXPECT_NE(*other_session, key_);
  // Blanks around the key and upper-case digits are accepted.
  std::string upper = host_.public_hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto padded = derive_session_key(viewer_, " \t" + upper + "\n", bytes(session_));
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded, key_);
  EXPECT_EQ(host_.public_hex.size(), 64u);
  EXPECT_EQ(core::hex_encode(core::hex_decode(host_.public_hex).value()), host_.public_hex);
}

TEST_F(ChannelCrypto, BadPeerKeysAreRefused) {
  const std::string good = viewer_.public_hex;
  // The first six texts fail as hex or by length: 0, 2, 62, 66 and 63 digits, then 64 characters
  // with a 'g' among them. The last two are well-formed 32-byte keys, so a check of length and
  // digits alone would let them through.
  std::vector<std::string> texts = {"", "zz", good.substr(0, 62), good + "00", good.substr(0, 63),
                                    good.substr(0, 62) + "g0",
                                    // The all-zero point and the point of order one give an
                                    // all-zero shared secret.
                                    std::string(64, '0'), "01" + std::string(62, '0')};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto k = derive_session_key(host_, t, bytes(session_));
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error(), CryptoError::InvalidKey);
    EXPECT_EQ(crypto_error_text(k.error()), "geçersiz anahtar");
  }
}

TEST_F(ChannelCrypto, SealOpenRoundTripsAndLimits) {
  // The limit is inclusive: kMaxPlaintext bytes still seal and one byte more is refused. Size 0 is
  // a valid message, whose sealed form is kSealOverhead bytes long.
  struct Case {
    std::size_t size;
    bool sealed;
  } cases[] = {
      {0, true}, {1, true}, {4096, true}, {kMaxPlaintext, true}, {kMaxPlaintext + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> plain(c.size);
    // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats;
    // shifted or swapped bytes would show in the comparison.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    auto sealed = seal_message(key(), session_, "client", 2, plain);
    if (!c.sealed) {
      ASSERT_FALSE(sealed.has_value());
      EXPECT_EQ(crypto_error_text(sealed.error()), "mesaj çok uzun");
      continue;
    }
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), c.size + kSealOverhead);
    auto opened = open_message(key(), session_, "client", 2, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce every time.
  auto a = *seal_message(key(), session_, "viewer", 9, bytes("same"));
  // Key, session, role, number and text equal those of the first call, so only the nonce drawn
  // inside seal_message can make the results differ.
  auto b = *seal_message(key(), session_, "viewer", 9, bytes("same"));
  EXPECT_NE(a, b);
  EXPECT_NE(std::vector<std::uint8_t>(a.begin(), a.begin() + 12),
            std::vector<std::uint8_t>(b.begin(), b.begin() + 12));
}

TEST_F(ChannelCrypto, OpeningRefusesAnythingNotSealedForThisSlot) {
  const auto sealed = *seal_message(key(), session_, "client", 1, bytes("channel-ready"));
  Secret32 other_key =
      *derive_session_key(host_, generate_ephemeral_keypair().public_hex, bytes(session_));
  std::vector<std::uint8_t> flipped_body = sealed;
  // The sealed form is nonce, ciphertext, tag: 12 + 13 + 16 = 41 bytes for "channel-ready". Index
  // 20 therefore lies in the ciphertext (12 to 24), index 0 in the nonce and the last byte in the
  // tag, so each part is damaged once.
  flipped_body[20] ^= 0x01;
  std::vector<std::uint8_t> flipped_nonce = sealed;
  flipped_nonce[0] ^= 0x80;
  std::vector<std::uint8_t> flipped_tag = sealed;
  flipped_tag.back() ^= 0x01;

  // Each row changes one thing about an otherwise good opening. The key is a view into key_ or
  // other_key, which both outlive the table.
  struct Case {
    const char* name;
    std::span<const std::uint8_t> key;
    std::string session, role;
    std::uint64_t seq;
    std::vector<std::uint8_t> input;
    const char* error;
  } cases[] = {
      {"wrong role", key(), session_, "viewer", 1, sealed, "şifre doğrulanamadı"},
      {"wrong seq", key(), session_, "client", 2, sealed, "şifre doğrulanamadı"},
      {"wrong session", key(), "5f2b8c4e-1a3d-4e6f-9b7a-0c1d2e3f4a5c", "client", 1, sealed,
       "şifre doğrulanamadı"},
      {"wrong key", other_key.bytes(), session_, "client", 1, sealed, "şifre doğrulanamadı"},
      {"tampered ciphertext", key(), session_, "client", 1, flipped_body, "şifre doğrulanamadı"},
      {"tampered nonce", key(), session_, "client", 1, flipped_nonce, "şifre doğrulanamadı"},
      {"tampered tag", key(), session_, "client", 1, flipped_tag, "şifre doğrulanamadı"},
      {"12 bytes",
       key(),
       session_,
       "client",
       1,
       {sealed.begin(), sealed.begin() + 12},
       "zarf kısa"},
      {"empty", key(), session_, "client", 1, {}, "zarf kısa"},
      {"13 bytes",
       key(),
       session_,
       "client",
       1,
       {sealed.begin(), sealed.begin() + 13},
       "şifre doğrulanamadı"},
      {"27 bytes",
       key(),
       session_,
       "client",
       1,
       {sealed.begin(), sealed.begin() + 27},
       "şifre doğrulanamadı"},
      {"short key", key().first(31), session_, "client", 1, sealed, "anahtar geçersiz"},
  };
  // Only inputs of 12 bytes or fewer count as too short. With 13 or 27 bytes there is something
  // after the nonce but no complete 16-byte tag behind it, and that is reported as a failed
  // authentication instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_message(c.key, c.session, c.role, c.seq, c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(crypto_error_text(r.error()), c.error);
  }
  EXPECT_EQ(
      crypto_error_text(seal_message(key().first(16), session_, "client", 1, bytes("x")).error()),
      "anahtar geçersiz");
}

TEST_F(ChannelCrypto, InPlaceFormsMatchTheCopyingOnes) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kMaxPlaintext}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
    // Three generators with one seed give the three seal calls the same nonce. Without that the
    // outputs would differ even if all forms were right.
    core::SeededRandom r1(5), r2(5), r3(5);
    const auto copied = *seal_message(key(), session_, "client", 3, plain, r1);

    // Into a separate buffer, and in place with the plaintext already after the nonce.
    std::vector<std::uint8_t> into(size + kSealOverhead);
    ASSERT_TRUE(seal_message_into(key(), session_, "client", 3, plain, into, r2));
    EXPECT_EQ(into, copied);
    std::vector<std::uint8_t> in_place(size + kSealOverhead);
    // The plaintext is put where its ciphertext will stand, straight after the space for the
    // nonce, so input and output overlap exactly.
    std::copy(plain.begin(), plain.end(), in_place.begin() + kNonceSize);
    ASSERT_TRUE(seal_message_into(key(), session_, "client", 3,
                                  std::span(in_place).subspan(kNonceSize, size), in_place, r3));
    EXPECT_EQ(in_place, copied);

    auto opened = open_message_in_place(key(), session_, "client", 3, in_place);
    ASSERT_TRUE(opened.has_value());
    // Opening in place returns no copy: the plaintext is readable only while the buffer lives and
    // is not overwritten.
    EXPECT_EQ(opened->data(), in_place.data() + kNonceSize) << "a view inside the buffer";
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));
  }

  const auto plain = bytes("twelve bytes");
  // Twelve bytes of text need 12 + 28 = 40 bytes of output, and this buffer has 39. The call must
  // refuse it instead of writing past the end or cutting the tag.
  std::vector<std::uint8_t> wrong_size(plain.size() + kSealOverhead - 1);
  EXPECT_EQ(seal_message_into(key(), session_, "client", 3, plain, wrong_size).error(),
            CryptoError::SealFailed);
  // The output has the right size for the overlong text, so the length limit is the only reason
  // left for a refusal.
  std::vector<std::uint8_t> too_long(kMaxPlaintext + 1), room(kMaxPlaintext + 1 + kSealOverhead);
  EXPECT_EQ(seal_message_into(key(), session_, "client", 3, too_long, room).error(),
            CryptoError::MessageTooLong);
}

TEST_F(ChannelCrypto, InPlaceOpeningFailsLikeTheCopyAndLeavesNoUncheckedPlaintext) {
  const std::vector<std::uint8_t> plain(4000, 0x5a);
  const auto sealed = *seal_message(key(), session_, "client", 4, plain);
  struct Case {
    const char* name;
    std::size_t flip;  // byte whose lowest bit is flipped; size() for none
    std::uint64_t seq;
  } cases[] = {
      {"tampered body", 100, 4},
      {"tampered tag", sealed.size() - 1, 4},
      {"tampered nonce", 0, 4},
      {"replayed under another number", sealed.size(), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = sealed;
    // The row without damage uses flip == size(), which this test skips; indexing with it would
    // write one past the end.
    if (c.flip < buffer.size()) buffer[c.flip] ^= 0x01;
    // The copying form has to run first, because the in-place form overwrites the buffer even when
    // it fails.
    const auto copy_result = open_message(key(), session_, "client", c.seq, buffer);
    auto r = open_message_in_place(key(), session_, "client", c.seq, buffer);
    ASSERT_FALSE(r.has_value());
    ASSERT_FALSE(copy_result.has_value());
    EXPECT_EQ(r.error(), copy_result.error());
    // Bytes decrypted before the tag was checked must not stay readable.
    const auto body = std::span(buffer).subspan(kNonceSize, plain.size());
    // Ciphertext left as it was would also fail here: among 4000 random-looking bytes about 16
    // would be 0x5a by chance. A count of zero thus means the body was overwritten.
    EXPECT_EQ(std::count(body.begin(), body.end(), std::uint8_t{0x5a}), 0);
  }
  // Exactly a nonce and nothing after it, the longest input that still counts as a short envelope.
  std::vector<std::uint8_t> short_input(kNonceSize);
  EXPECT_EQ(open_message_in_place(key(), session_, "client", 1, short_input).error(),
            CryptoError::ShortEnvelope);
}

// Kept ciphers see a channel's messages one after another: whatever failed before, the
// next message must seal exactly as the one-off form does and open when it is good.
TEST_F(ChannelCrypto, KeptCiphersSealLikeOneOffsAndRecoverFromFailedOpenings) {
  Secret32 other_key;
  core::secure_random().fill(other_key.mutable_bytes());
  const std::vector<std::uint8_t> plain(3000, 0x3c);
  struct Step {
    const char* name;
    bool other_key;     // sealed and opened under the second key
    std::uint64_t seq;  // sealed under
    std::uint64_t as;   // opened as
    std::size_t flip;   // byte whose lowest bit is flipped; npos for none
    bool opens;
  };
  constexpr auto kNone = std::string_view::npos;
  // The order of the steps matters, since one sealer and one opener run through all of them. Each
  // failure is followed by a good message, and the key changes and changes back, so state left
  // over from an earlier step would surface in a later one. The damaged tag byte is at 12 + 3000 +
  // 3 = 3015 of 3028, inside the tag.
  const Step steps[] = {
      {"first message", false, 2, 2, kNone, true},
      {"tampered body", false, 3, 3, 200, false},
      {"good message after a tampered one", false, 4, 4, kNone, true},
      {"tampered tag", false, 5, 5, kNonceSize + plain.size() + 3, false},
      {"replayed under another number", false, 6, 7, kNone, false},
      {"good message after a replay", false, 8, 8, kNone, true},
      {"another key", true, 9, 9, kNone, true},
      {"back to the first key", false, 10, 10, kNone, true},
  };
  MessageCipher sealer(MessageCipher::Direction::Seal);
  MessageCipher opener(MessageCipher::Direction::Open);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto k = step.other_key ? other_key.bytes() : key_.bytes();
    // Both generators start from the step's number, so the kept and the one-off cipher draw the
    // same nonce within a step.
    core::SeededRandom r1(step.seq), r2(step.seq);
    std::vector<std::uint8_t> sealed(plain.size() + kSealOverhead);
    ASSERT_TRUE(sealer.seal_into(k, session_, "client", step.seq, plain, sealed, r1));
    EXPECT_EQ(sealed, *seal_message(k, session_, "client", step.seq, plain, r2));
    if (step.flip != kNone) sealed[step.flip] ^= 0x01;
    auto opened = opener.open_in_place(k, session_, "client", step.as, sealed);
    // This must stop the test on a mismatch, as the branches below read the value or the error
    // without asking again.
    ASSERT_EQ(opened.has_value(), step.opens);
    if (step.opens)
      EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));
    else
      EXPECT_EQ(opened.error(), CryptoError::AuthFailed);
  }

  // A message sealed under one channel's key never opens under another's.
  std::vector<std::uint8_t> sealed(plain.size() + kSealOverhead);
  ASSERT_TRUE(sealer.seal_into(key(), session_, "client", 11, plain, sealed));
  MessageCipher other_opener(MessageCipher::Direction::Open);
  EXPECT_EQ(other_opener.open_in_place(other_key.bytes(), session_, "client", 11, sealed).error(),
            CryptoError::AuthFailed);

  // Each cipher works in its own direction only, and refuses a key of the wrong size.
  std::vector<std::uint8_t> room(plain.size() + kSealOverhead);
  EXPECT_EQ(opener.seal_into(key(), session_, "client", 12, plain, room).error(),
            CryptoError::SealFailed);
  // The room is filled with a properly sealed message first, so that the next refusal can only
  // come from the cipher's direction.
  ASSERT_TRUE(sealer.seal_into(key(), session_, "client", 12, plain, room));
  EXPECT_EQ(sealer.open_in_place(key(), session_, "client", 12, room).error(),
            CryptoError::AuthFailed);
  EXPECT_EQ(opener.open_in_place(key().first(16), session_, "client", 12, room).error(),
            CryptoError::CipherKey);
  // The same room opens after two refusals, so neither a wrong direction nor a key of 16 bytes
  // touched the buffer, and the opener stays usable afterwards.
  EXPECT_TRUE(opener.open_in_place(key(), session_, "client", 12, room).has_value());
}

TEST_F(ChannelCrypto, EnvelopesSplitJoinAndRefuseBadHex) {
  auto env = seal_envelope(key(), session_, "viewer", 7, bytes("HVC1{}"));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->seq, 7u);
  EXPECT_EQ(env->nonce_hex.size(), 24u);
  // "HVC1{}" has 6 bytes and the tag 16, so the text has 44 digits; the nonce travels apart from
  // it as 24 digits for 12 bytes.
  EXPECT_EQ(env->ciphertext_hex.size(), 2 * (6 + 16));
  auto opened = open_envelope(key(), session_, "viewer", *env);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "HVC1{}");

  // Blanks and upper case in the hex texts are accepted.
  Envelope loose = *env;
  // Only the nonce is put in upper case here; the ciphertext gets blanks alone.
  for (char& c : loose.nonce_hex)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  loose.nonce_hex = " " + loose.nonce_hex + "\n";
  loose.ciphertext_hex = "\t" + loose.ciphertext_hex + " ";
  EXPECT_TRUE(open_envelope(key(), session_, "viewer", loose).has_value());

  // Rows are number, nonce, ciphertext. An empty ciphertext is valid hex, so it passes decoding
  // and fails as a short envelope: joined with the nonce it makes just 12 bytes. Another number
  // decodes well too and fails only at the tag.
  struct Case {
    const char* name;
    Envelope envelope;
    const char* error;
  } cases[] = {
      {"11-byte nonce", {7, env->nonce_hex.substr(0, 22), env->ciphertext_hex}, "geçersiz nonce"},
      {"13-byte nonce", {7, env->nonce_hex + "00", env->ciphertext_hex}, "geçersiz nonce"},
      {"odd nonce", {7, env->nonce_hex.substr(1), env->ciphertext_hex}, "geçersiz nonce"},
      {"z in ciphertext",
       {7, env->nonce_hex, "z" + env->ciphertext_hex.substr(1)},
       "geçersiz şifreli metin"},
      {"odd ciphertext",
       {7, env->nonce_hex, env->ciphertext_hex.substr(1)},
       "geçersiz şifreli metin"},
      {"empty ciphertext", {7, env->nonce_hex, ""}, "zarf kısa"},
      {"other seq", {8, env->nonce_hex, env->ciphertext_hex}, "şifre doğrulanamadı"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_envelope(key(), session_, "viewer", c.envelope);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(crypto_error_text(r.error()), c.error);
  }

  // Splitting needs at least one byte after the nonce. Twelve bytes are refused; thirteen become a
  // nonce of 24 digits and a ciphertext of two, with no check yet that a whole tag is there.
  const std::vector<std::uint8_t> twelve(12, 1), thirteen(13, 2);
  EXPECT_FALSE(envelope_from_sealed(1, twelve).has_value());
  auto split = envelope_from_sealed(3, thirteen);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(*split, (Envelope{3, "020202020202020202020202", "02"}));
}

// The number is the largest 64-bit value, so a signed conversion would print -1. Fields are
// separated by line feeds, with none after the last.
TEST(ChannelCryptoAad, AssociatedDataLayout) {
  EXPECT_EQ(message_associated_data("sid", "client", 18446744073709551615ull),
            "velmarot-channel-v1.0\nsid\nclient\n18446744073709551615");
}

}  // namespace
}  // namespace hv::authentication
