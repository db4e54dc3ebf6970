#pragma once
// The one TLS client configuration shared by every HTTPS and TLS connection of the
// program: the system's trusted roots, plus the certificates of a local CA file named
// by HV_TLS_CERT, with TLS 1.2 as the oldest protocol.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace hv::networking {

using DerCertificate = std::vector<std::uint8_t>;

class TlsConfig {
 public:
  explicit TlsConfig(std::vector<DerCertificate> extra_anchors)
      : extra_anchors_(std::move(extra_anchors)) {}

  // Certificates trusted on top of the system's roots, in file order.
  const std::vector<DerCertificate>& extra_anchors() const { return extra_anchors_; }

  // Applies the protocol floor and adds the extra anchors to an OpenSSL `SSL_CTX*`
  // whose store already holds (or will be given) the system roots. A certificate the
  // store refuses is skipped. Returns false only when `ssl_ctx` is null.
  bool apply_to(void* ssl_ctx) const;

 private:
  std::vector<DerCertificate> extra_anchors_;
};

// The process-wide configuration, built on the first call from `load_local_ca_cert`.
std::shared_ptr<const TlsConfig> shared_tls_config();

// Builds a configuration from the bytes of a PEM file (or none).
std::shared_ptr<const TlsConfig> build_tls_config(
    const std::optional<std::vector<std::uint8_t>>& ca_file);

// Bytes of the file named by HV_TLS_CERT, or nothing when the variable is unset or
// empty or the file cannot be read. No other location is consulted: a file lying in
// the working folder must not change whom the program trusts.
std::optional<std::vector<std::uint8_t>> load_local_ca_cert();

// The DER certificates of the PEM text's CERTIFICATE sections, in order; sections of
// other kinds and sections that do not decode to a certificate are skipped.
std::vector<DerCertificate> read_pem_certificates(std::string_view pem);

}  // namespace hv::networking
