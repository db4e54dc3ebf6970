/*
 * Turns a local CA file into extra trust anchors and adds them to OpenSSL contexts. The file's
 * bytes go through a PEM scanner, which base64-decodes the certificate sections and keeps those
 * that OpenSSL can parse; the resulting DER blobs are stored in an immutable TlsConfig. One such
 * object is built per process and shared, and apply_to parses its blobs again for each context.
 * Unusable input leads to fewer anchors, not to an error.
 */
#include "networking/tls.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace hv::networking {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_der(const DerCertificate& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed, so p short of the end means that something follows the
  // certificate.
  if (cert && p != der.data() + der.size()) cert.reset();  // trailing bytes
  return cert;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  struct CtxFree {
    void operator()(EVP_ENCODE_CTX* c) const { EVP_ENCODE_CTX_free(c); }
  };
  std::unique_ptr<EVP_ENCODE_CTX, CtxFree> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return std::nullopt;
  EVP_DecodeInit(ctx.get());
  // Four characters give at most three bytes and the extra 3 cover an incomplete last group: 66
  // characters reserve 16 * 3 + 3 = 51 bytes. Line breaks, which the decoder skips, leave some of
  // it unused until the final resize.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  int len = 0;
  if (EVP_DecodeUpdate(ctx.get(), out.data(), &len,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0)
    return std::nullopt;
  int tail = 0;
  if (EVP_DecodeFinal(ctx.get(), out.data() + len, &tail) < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

}  // namespace

std::vector<DerCertificate> read_pem_certificates(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  std::vector<DerCertificate> out;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t label_start = pos + kBegin.size();
    const std::size_t label_end = pem.find(kDashes, label_start);
    if (label_end == std::string_view::npos) break;
    const std::string_view label = pem.substr(label_start, label_end - label_start);
    if (label.find('\n') != std::string_view::npos) {
      // A BEGIN whose line has no closing dashes is no header. Resuming right after it, not at the
      // dashes found further on, keeps a real header below it in reach.
      pos = label_start;
      continue;
    }
    const std::string end_marker = std::string(kEnd) + std::string(label) + std::string(kDashes);
    const std::size_t body_start = label_end + kDashes.size();
    const std::size_t body_end = pem.find(end_marker, body_start);
    if (body_end == std::string_view::npos) break;
    // Moving on before the label is checked skips a foreign section whole and guarantees progress
    // on each continue below.
    pos = body_end + end_marker.size();
    if (label != "CERTIFICATE" && label != "TRUSTED CERTIFICATE") continue;
    auto der = base64_decode(pem.substr(body_start, body_end - body_start));
    // An empty body decodes successfully to zero bytes, hence the second condition.
    if (!der || der->empty()) continue;
    if (!parse_der(*der)) continue;
    out.push_back(std::move(*der));
  }
  return out;
}

bool TlsConfig::apply_to(void* ssl_ctx) const {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!ctx) return false;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The store still belongs to the context and is not freed here. Adding a certificate takes a
  // reference of its own, so cert can be released at the end of each round.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& der : extra_anchors_) {
    X509Ptr cert = parse_der(der);
    if (cert) X509_STORE_add_cert(store, cert.get());  // a refused or repeated one is skipped
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> load_local_ca_cert() {
  const char* path = std::getenv("HV_TLS_CERT");
  if (!path || !*path) return std::nullopt;
  std::error_code ec;
  // Linux lets a folder be opened as a stream, so the type is checked first. With ec, a missing
  // path yields false instead of an exception.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // An empty file gives an empty vector, not none; build_tls_config ends up without anchors in
    // both cases.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<const TlsConfig> build_tls_config(
    const std::optional<std::vector<std::uint8_t>>& ca_file) {
  std::vector<DerCertificate> anchors;
  if (ca_file)
    anchors = read_pem_certificates(
        std::string_view(reinterpret_cast<const char*>(ca_file->data()), ca_file->size()));
  return std::make_shared<const TlsConfig>(std::move(anchors));
}

std::shared_ptr<const TlsConfig> shared_tls_config() {
  // Initialised once, even when first calls race; later changes to the variable or the file are
  // not seen by this process.
  static const std::shared_ptr<const TlsConfig> config = build_tls_config(load_local_ca_cert());
  return config;
}

}  // namespace hv::networking
