/*
 * Checks that each signed record of the device covers exactly the text it should, line by line. A
 * test builds a record from the fixture's connection state, rebuilds the signed text from the
 * fields of that record, splits it into lines and verifies the signature against it. Verification
 * calls OpenSSL directly, so an error shared by the project's own signing and checking code would
 * still show. Tables then cover the refused inputs and which check comes first. Clock and random
 * source are test doubles, so times are known in advance, while the device name comes from
 * environment variables that the tests set and put back.
 */
#include "authentication/signed_text.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "authentication/channel_crypto.hpp"
#include "authentication/labels.hpp"
#include "core/hex.hpp"

namespace hv::authentication {
namespace {

// Verifies with the library directly, not through our wrappers.
bool openssl_verifies(std::string_view public_key_hex, std::string_view text,
                      std::string_view signature_hex) {
  // Both decodes give an optional, tested before the lengths are read. Ed25519 uses a 32-byte
  // public key and a 64-byte signature, and other sizes count as not verified.
  auto pub = core::hex_decode(public_key_hex);
  auto sig = core::hex_decode(signature_hex);
  if (!pub || !sig || pub->size() != 32 || sig->size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), pub->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failure, so a null key or context never reaches the calls after
  // it. No digest is named because Ed25519 does its own hashing and takes the whole message in one
  // call.
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig->data(), sig->size(),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  // Both free functions accept null, so this cleanup also serves the failure paths.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Keeps empty pieces, so "a\n" gives "a" and "". An extra or trailing newline in a signed text
// therefore changes the result and fails the comparison.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    // On the last piece `nl` is npos; the count is then huge and substr cuts it at the end of the
    // text.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Copied into a string, because the pointer from getenv may stop being valid once the variable
    // is changed.
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  // A variable that was unset is removed again, not set to empty; presence_device_name treats the
  // two differently.
  ~EnvGuard() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Not owned: the name has to outlive the guard, which holds for the string literals used here.
  const char* name_;
  std::optional<std::string> saved_;
};

// 36 characters with dashes and letters of both cases, so the tests also show that the id is
// signed as given and not lowercased.
constexpr const char* kRequestId = "0f1e2d3c-4b5a-6978-8796-A5B4C3D2E1F0";

class SignedText : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so clock_ and random_ must stay above
  // state_, whose construction uses both.
  SignedText() : state_(generate_identity(clock_, random_), clock_, random_) {}
  const DeviceIdentity& id() const { return state_.identity(); }

  core::FakeClock clock_;
  core::SeededRandom random_{11};
  ConnectionState state_;
};

TEST_F(SignedText, PresenceIsSignedOverItsSevenLines) {
  // Created before the variable is changed, so the old values come back even when an assertion
  // ends the test early.
  EnvGuard c("COMPUTERNAME"), h("HOSTNAME");
  ::setenv("COMPUTERNAME", "  Ofis\tBilgisayarı\x01  ", 1);
  const PresenceProof p = build_presence(state_);
  EXPECT_EQ(p.display_id, id().display_id());
  EXPECT_EQ(p.public_key_hex, id().public_key_hex());
  // The tab and the \x01 are removed, not turned into spaces, and the outer spaces are trimmed.
  EXPECT_EQ(p.device_name, "OfisBilgisayarı");
  EXPECT_EQ(p.os_name, "windows");
  EXPECT_EQ(p.timestamp_unix_ms, clock_.unix_ms());
  EXPECT_EQ(p.nonce_hex.size(), 32u);
  EXPECT_EQ(p.signature_hex.size(), 128u);

  const std::string text = presence_text(p.display_id, p.public_key_hex, p.device_name, p.os_name,
                                         p.timestamp_unix_ms, p.nonce_hex);
  // Fixes the order of the lines as well as their content. The time is the fake clock's value in
  // plain decimal.
  EXPECT_EQ(lines(text), (std::vector<std::string>{std::string(kPresenceLabel), id().display_id(),
                                                   id().public_key_hex(), "OfisBilgisayarı",
                                                   "windows", "1700000000000", p.nonce_hex}));
  EXPECT_TRUE(openssl_verifies(p.public_key_hex, text, p.signature_hex));
  // Any other line breaks the signature.
  EXPECT_FALSE(openssl_verifies(p.public_key_hex, text + "\n", p.signature_hex));

  // Same millisecond, fresh nonce and signature.
  const PresenceProof again = build_presence(state_);
  // The clock was not moved, so the nonce is the one signed line that differs, and it alone
  // changes the signature.
  EXPECT_EQ(again.timestamp_unix_ms, p.timestamp_unix_ms);
  EXPECT_NE(again.nonce_hex, p.nonce_hex);
  EXPECT_NE(again.signature_hex, p.signature_hex);
}

TEST_F(SignedText, DeviceNameSources) {
  EnvGuard keep_computername("COMPUTERNAME"), keep_hostname("HOSTNAME");
  // COMPUTERNAME comes first, then HOSTNAME, then the system's host name. A COMPUTERNAME that is
  // set but empty still wins and gives an empty name, while one that is not valid UTF-8 is passed
  // over.
  struct Case {
    const char* computername;  // nullptr: unset
    const char* hostname;
    std::optional<std::string> expect;  // nullopt: the system's host name
  } cases[] = {
      {"", "host", ""},
      {"PC-1", "host", "PC-1"},
      {nullptr, "host-2", "host-2"},
      {"\xff\xfe", "host-3", "host-3"},  // not valid UTF-8: skipped
      {nullptr, nullptr, std::nullopt},
  };
  // Zero-filled and read with one byte less than its size, so the text stays terminated even if
  // the host name is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.computername ? c.computername : "(unset)");
    if (c.computername)
      ::setenv("COMPUTERNAME", c.computername, 1);
    else
      ::unsetenv("COMPUTERNAME");
    if (c.hostname)
      ::setenv("HOSTNAME", c.hostname, 1);
    else
      ::unsetenv("HOSTNAME");
    // Rows without an expected name depend on the machine: its host name, or the fixed fallback
    // text when that is empty.
    EXPECT_EQ(presence_device_name(), c.expect.value_or(host[0] ? host : "Bu bilgisayar"));
  }

  const std::string long_name(70, 'x');
  // The cap is 64 characters: of 70, the last six are dropped.
  EXPECT_EQ(sanitize_device_name(long_name), std::string(64, 'x'));
  EXPECT_EQ(sanitize_device_name(" \x7f\xc2\x85 Çalışma   "), "Çalışma");
  // Control characters go before the cut: 63 letters, a newline and "bc" become 65 characters, and
  // the cap keeps the "b" and drops the "c". The second literal is split because "\x02d" would be
  // read as a longer hex escape.
  auto p = sign_presence_text(id(), std::string(63, 'a') + "\n" + "bc  ",
                              "win\x02"
                              "dows",
                              9, random_);
  EXPECT_EQ(p.device_name, std::string(63, 'a') + "b");
  EXPECT_EQ(p.os_name, "windows");
  // Rebuilt from the returned names, which shows that the cleaned text was signed and not the raw
  // input.
  EXPECT_TRUE(openssl_verifies(
      p.public_key_hex,
      presence_text(p.display_id, p.public_key_hex, p.device_name, p.os_name, 9, p.nonce_hex),
      p.signature_hex));
}

// Runs the four accepted words through signing and verification, then the refusals. The display id
// and key are passed in by the caller, while the signature comes from the state's device key.
TEST_F(SignedText, DecisionsSignedAndChecked) {
  for (const char* word : {"accept", "reject", "busy", "disconnect"}) {
    SCOPED_TRACE(word);
    auto d = build_signed_decision(id().display_id(), state_.identity_public_key_hex(), state_,
                                   kRequestId, word, 1234567);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->decision, word);
    EXPECT_EQ(d->request_id, kRequestId);
    EXPECT_EQ(d->timestamp_unix_ms, 1234567u);
    const std::string text = signal_signing_text(d->display_id, d->public_key_hex, d->request_id,
                                                 d->decision, 1234567, d->nonce_hex);
    EXPECT_EQ(lines(text), (std::vector<std::string>{std::string(kDecisionLabel), id().display_id(),
                                                     id().public_key_hex(), kRequestId, word,
                                                     "1234567", d->nonce_hex}));
    EXPECT_TRUE(openssl_verifies(id().public_key_hex(), text, d->signature_hex));
  }

  // Words must match exactly, without other case or padding. Request ids of 31 and 37 characters
  // fail, and so do 32 characters ending in "g" or a space; 32 hex digits, or 36 with dashes, pass
  // in either case. "Accept" with the id "bad" reports the word, which fixes the order of the
  // checks.
  struct Case {
    const char* word;
    std::string request;
    const char* error;  // nullptr: signed
  } cases[] = {
      {"Accept", kRequestId, "geçersiz karar"},
      {"Accept", "bad", "geçersiz karar"},  // the word is checked first
      {"accept ", kRequestId, "geçersiz karar"},
      {"accept", std::string(31, 'a'), "geçersiz istek kimliği"},
      {"accept", std::string(37, 'a'), "geçersiz istek kimliği"},
      {"accept", std::string(31, 'a') + "g", "geçersiz istek kimliği"},
      {"accept", std::string(31, 'a') + " ", "geçersiz istek kimliği"},
      {"accept", "0123456789abcdef0123456789abcdef", nullptr},
      {"reject", "ABCDEF01-2345-6789-ABCD-EF0123456789", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + "/" + c.request);
    auto d = build_signed_decision(id().display_id(), id().public_key_hex(), state_, c.request,
                                   c.word, 1);
    if (c.error) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(signed_text_error_text(d.error()), c.error);
    } else {
      EXPECT_TRUE(d.has_value());
    }
  }
}

TEST_F(SignedText, HandshakeOfferBindsTheKeyTextAsPassed) {
  const EphemeralKeyPair eph = generate_ephemeral_keypair(random_);
  // The padding passes the key check but is kept in the record and in the signed text.
  const std::string padded = " " + eph.public_hex + "\n";
  auto h = build_handshake_offer(kRequestId, padded, state_, 42);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->ephemeral_public_hex, padded);
  EXPECT_EQ(h->session_id, kRequestId);
  const std::string text = handshake_transcript(kRequestId, padded, 42, h->nonce_hex);
  // The newline at the end of the key adds an empty line, so there are six pieces instead of five.
  EXPECT_EQ(lines(text), (std::vector<std::string>{std::string(kHandshakeLabel), kRequestId,
                                                   " " + eph.public_hex, "", "42", h->nonce_hex}));
  EXPECT_TRUE(openssl_verifies(id().public_key_hex(), text, h->signature_hex));
  // The same transcript with the trimmed key must fail, so whoever verifies has to use the key
  // text exactly as received.
  EXPECT_FALSE(openssl_verifies(id().public_key_hex(),
                                handshake_transcript(kRequestId, eph.public_hex, 42, h->nonce_hex),
                                h->signature_hex));

  // Dropping two digits leaves the key one byte short, and adding one digit makes its length odd;
  // both are refused as a bad key. With both arguments bad, the key error is the one reported.
  struct Case {
    std::string session;
    std::string key;
    const char* error;
  } cases[] = {
      {"bad", "bad", "geçersiz anahtar"},  // the key is checked first
      {kRequestId, eph.public_hex.substr(2), "geçersiz anahtar"},
      {kRequestId, eph.public_hex + "0", "geçersiz anahtar"},
      {"short-session", eph.public_hex, "geçersiz oturum"},
      {std::string(36, '-'), eph.public_hex, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session + "/" + c.key);
    auto r = build_handshake_offer(c.session, c.key, state_, 1);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(signed_text_error_text(r.error()), c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

// The offline notice is signed over a label of its own: no other signed text of the device
// reads as one.
TEST_F(SignedText, OfflineNoticeIsSignedOverItsFiveLines) {
  const OfflineNotice n = build_offline_notice(state_);
  EXPECT_EQ(n.display_id, id().display_id());
  EXPECT_EQ(n.public_key_hex, id().public_key_hex());
  EXPECT_EQ(n.timestamp_unix_ms, clock_.unix_ms());
  EXPECT_EQ(n.nonce_hex.size(), 32u);
  const std::string text =
      offline_text(n.display_id, n.public_key_hex, n.timestamp_unix_ms, n.nonce_hex);
  // Same layout as the presence text without the device and system names: label, id, key, time,
  // nonce.
  EXPECT_EQ(lines(text),
            (std::vector<std::string>{std::string(kOfflineLabel), id().display_id(),
                                      id().public_key_hex(), "1700000000000", n.nonce_hex}));
  EXPECT_TRUE(openssl_verifies(n.public_key_hex, text, n.signature_hex));
  EXPECT_NE(build_offline_notice(state_).nonce_hex, n.nonce_hex);
}

// A label is the first line of a signed text, so two equal labels could let a signature for one
// purpose pass for another. A label must therefore be added to this list when it is introduced.
TEST_F(SignedText, LabelsAreDistinctAndSignWithDeviceKeyMatchesIdentity) {
  const std::string_view labels[] = {kPresenceLabel, kDecisionLabel,  kHandshakeLabel,
                                     kChannelLabel,  kDisplayIdLabel, kOperatorRequestLabel,
                                     kOfflineLabel};
  for (std::size_t i = 0; i < std::size(labels); ++i) {
    for (std::size_t j = i + 1; j < std::size(labels); ++j) EXPECT_NE(labels[i], labels[j]);
    // Printable ASCII without spaces: a newline inside a label would shift the lines after it.
    for (char ch : labels[i]) EXPECT_TRUE(ch > 0x20 && ch < 0x7f) << labels[i];
  }
  // The signature comes back as raw bytes and is turned into hex for the checking helper.
  // Verifying it under the identity's public key ties the signing call to that identity.
  const auto sig = sign_with_device_key(state_, "any text");
  EXPECT_TRUE(openssl_verifies(id().public_key_hex(), "any text", core::hex_encode(sig)));
}

}  // namespace
}  // namespace hv::authentication
