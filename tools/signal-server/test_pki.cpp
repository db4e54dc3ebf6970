/*
 * Makes a certificate authority and a loopback server certificate with OpenSSL and hands them on
 * as PEM text. A new CA gets a fresh key and signs itself; a server certificate comes from parsing
 * the CA's PEM back, checking that it is a matching CA pair and signing a second fresh key with
 * it. The file-backed path reads an existing pair as plain text or creates one, and leaves the
 * check of that pair to the signing step. OpenSSL objects stay inside one call, and failures come
 * back as error strings.
 */
#include "tools/signal-server/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/file_io.hpp"
#include "tools/signal-server/private_file.hpp"

namespace hv::signal_server {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free>;

KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256")); }

// `value` is OpenSSL's text form of an extension, parsed against the context: "hash" is computed
// from the key of `cert`, and "keyid:always" copies the identifier found in `issuer`. So the key
// of `cert` must be set before the first call. X509_add_ext stores a copy, which is why `ext` is
// still freed here.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Null `issuer` and `issuer_key` make a self-signed certificate. Returns null when an extension or
// the signature fails.
CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Keeps the serial below 2^127, so its DER integer fits in 16 bytes without a leading zero byte:
  // a first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The start lies an hour back, so a peer whose clock runs slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // When self-signed, the certificate is its own signer, so its subject name has to be filled in
  // before it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // A CA needs this identifier too: "keyid:always" on a server certificate fails if the issuer has
  // none.
  bool ok = add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, so zero or less means failure.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0)
    return nullptr;
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminating zero, so the text is copied by
  // length while the BIO is still alive.
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

KeyPtr read_key(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string has to outlive the parse.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

CertPtr read_cert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

std::expected<TestCa, std::string> make_test_ca() {
  KeyPtr key = new_key();
  if (!key) return std::unexpected("key generation failed");
  CertPtr ca = make_cert(key.get(), "Test signalling CA", nullptr, nullptr, true);
  if (!ca) return std::unexpected("CA certificate failed");
  return TestCa{cert_pem(ca.get()), key_pem(key.get())};
}

std::expected<TestPki, std::string> issue_test_server_cert(const TestCa& ca) {
  CertPtr ca_cert = read_cert(ca.cert_pem);
  KeyPtr ca_key = read_key(ca.key_pem);
  // The null tests stand first because the OpenSSL checks use both objects. X509_check_ca gives
  // several non-zero values for the kinds of CA it accepts, so only 0 is a refusal.
  if (!ca_cert || !ca_key || X509_check_private_key(ca_cert.get(), ca_key.get()) != 1 ||
      X509_check_ca(ca_cert.get()) == 0)
    return std::unexpected("the CA certificate and key do not make a CA");
  KeyPtr leaf_key = new_key();
  if (!leaf_key) return std::unexpected("key generation failed");
  CertPtr leaf = make_cert(leaf_key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), false);
  if (!leaf) return std::unexpected("server certificate failed");
  return TestPki{ca.cert_pem, cert_pem(leaf.get()), key_pem(leaf_key.get())};
}

std::expected<TestPki, std::string> make_test_pki() {
  auto ca = make_test_ca();
  if (!ca) return std::unexpected(ca.error());
  return issue_test_server_cert(*ca);
}

std::expected<TestCa, std::string> keep_test_ca(const std::filesystem::path& cert_file,
                                                const std::filesystem::path& key_file) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as an existing file and leads
  // to the reading branch, not to the creation of a new CA.
  const bool has_cert = std::filesystem::exists(std::filesystem::symlink_status(cert_file, ec));
  const bool has_key = std::filesystem::exists(std::filesystem::symlink_status(key_file, ec));
  if (has_cert != has_key)
    return std::unexpected(cert_file.string() + " and " + key_file.string() +
                           " must both exist or neither");
  if (has_cert) {
    auto key = read_private_file(key_file);
    if (!key) return std::unexpected(key.error());
    auto cert = core::read_regular_file(cert_file, core::Links::Refuse);
    if (!cert || !*cert) return std::unexpected("cannot read " + cert_file.string());
    return TestCa{std::move(**cert), std::move(*key)};
  }
  auto made = make_test_ca();
  if (!made) return made;
  // The key first: a certificate on its own is never left for a later start to trust.
  auto key = core::write_file_atomically(key_file, made->key_pem, core::Existing::Keep, 0600);
  // An outcome other than Written is a failure as well: a key file that appeared since the check
  // above must not be paired with the certificate made here.
  if (!key || *key != core::WriteOutcome::Written)
    return std::unexpected("cannot create " + key_file.string());
  auto cert = core::write_file_atomically(cert_file, made->cert_pem, core::Existing::Keep, 0644);
  if (!cert || *cert != core::WriteOutcome::Written) {
    // Taking the key away again restores the state with neither file. A key left alone would make
    // the next start fail the both-or-neither check.
    std::filesystem::remove(key_file, ec);
    return std::unexpected("cannot create " + cert_file.string());
  }
  return made;
}

}  // namespace hv::signal_server
