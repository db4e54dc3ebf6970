/*
 * Exercises the PEM reader and the HV_TLS_CERT loader through two tables of named cases. The PEM
 * table joins generated certificates and keys in different ways and compares the results with
 * those of each certificate read alone. The loader table runs in a fixture that saves the variable
 * beforehand and puts it back afterwards, since the environment belongs to the whole process.
 */
#include "networking/tls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/temp_dir.hpp"
#include "tools/signal-server/test_pki.hpp"

namespace hv::networking {
namespace {

// Works on its own copy. The changed character is the fifth of the line after the first newline at
// or past the middle, so the BEGIN and END markers stay whole and it is the base64 decoding that
// fails.
std::string damaged(std::string pem) {
  // A character that is no base64 in the middle of the body.
  const auto mid = pem.find('\n', pem.size() / 2);
  pem[mid + 5] = '*';
  return pem;
}

TEST(NetworkingTlsPem, CertificateSectionsAreTakenInOrderOthersSkipped) {
  auto a = signal_server::make_test_pki();
  auto b = signal_server::make_test_pki();
  ASSERT_TRUE(a && b);
  const auto der_a = read_pem_certificates(a->ca_cert_pem);
  const auto der_b = read_pem_certificates(b->ca_cert_pem);
  ASSERT_EQ(der_a.size(), 1u);
  ASSERT_EQ(der_b.size(), 1u);
  // The unterminated case cuts 30 characters, more than the 25 of the closing CERTIFICATE marker,
  // so no end is found and nothing comes back.
  struct Case {
    const char* name;
    std::string pem;
    std::vector<DerCertificate> expect;
  } cases[] = {
      {"two certificates", a->ca_cert_pem + b->ca_cert_pem, {der_a[0], der_b[0]}},
      {"key only", a->server_key_pem, {}},
      {"key between certificates",
       a->ca_cert_pem + a->server_key_pem + b->ca_cert_pem,
       {der_a[0], der_b[0]}},
      {"first damaged", damaged(a->ca_cert_pem) + b->ca_cert_pem, {der_b[0]}},
      {"text around sections", "hello\n" + a->ca_cert_pem + "\ntrailer", {der_a[0]}},
      {"unterminated section", a->ca_cert_pem.substr(0, a->ca_cert_pem.size() - 30), {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_pem_certificates(c.pem), c.expect);
  }
}

class NetworkingTlsCaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HV_TLS_CERT")) saved_ = old;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("HV_TLS_CERT", saved_->c_str(), 1);
    else
      ::unsetenv("HV_TLS_CERT");
  }
  core::test_support::TempDir temp_;
  // Refers into temp_, so temp_ must stay declared before it.
  const std::filesystem::path& dir_ = temp_.path();
  // None means the variable was unset, which TearDown restores differently from an empty value.
  std::optional<std::string> saved_;
};

TEST_F(NetworkingTlsCaFile, OnlyTheNamedFileIsRead) {
  const auto file = dir_ / "ca.pem";
  core::test_support::write_file(file, "PEM");
  // A file in the working folder's usual places must not be picked up.
  core::test_support::write_file(dir_ / "certs" / "local.crt", "planted");
  const auto cwd = std::filesystem::current_path();
  // The planted file now lies at the relative path certs/local.crt, so falling back to it would
  // break the four cases that expect nothing.
  std::filesystem::current_path(dir_);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> expect;
  } cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"missing file", (dir_ / "nope.pem").string(), std::nullopt},
      {"folder", dir_.string(), std::nullopt},
      {"readable file", file.string(), "PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value)
      ::setenv("HV_TLS_CERT", c.value->c_str(), 1);
    else
      ::unsetenv("HV_TLS_CERT");
    auto bytes = load_local_ca_cert();
    if (!c.expect) {
      EXPECT_FALSE(bytes.has_value());
    } else {
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.expect);
    }
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace hv::networking
