#pragma once
// A signalling server over HTTPS on loopback for the client tests, trusted through
// HV_TLS_CERT the way the program trusts a private CA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "testing/temp_dir.hpp"
#include "testing/test_host.hpp"
#include "tools/signal-server/server.hpp"
#include "tools/signal-server/test_pki.hpp"

namespace hv::desktop::testing {

// Made once per test binary, before the shared TLS configuration is first used.
class TrustedPki : public ::testing::Environment {
 public:
  static const signal_server::TestPki& pki() { return *pki_; }

  void SetUp() override {
    auto pki = signal_server::make_test_pki();
    ASSERT_TRUE(pki) << pki.error();
    pki_ = new signal_server::TestPki(std::move(*pki));
    dir_ = std::make_unique<core::test_support::TempDir>();
    core::test_support::write_file(*dir_ / "ca.pem", pki_->ca_cert_pem);
    ::setenv("HV_TLS_CERT", (*dir_ / "ca.pem").c_str(), 1);
  }
  void TearDown() override {
    dir_.reset();
    delete pki_;
    pki_ = nullptr;
  }

 private:
  static inline signal_server::TestPki* pki_ = nullptr;
  std::unique_ptr<core::test_support::TempDir> dir_;
};

// Every test binary that includes this header trusts the test CA.
inline const ::testing::Environment* const kTrustedPkiEnvironment =
    ::testing::AddGlobalTestEnvironment(new TrustedPki);

inline std::unique_ptr<signal_server::SignalServer> start_test_server(
    signal_server::ServiceOptions service = {}) {
  signal_server::ServerOptions o;
  o.service = std::move(service);
  o.tls_cert_pem = TrustedPki::pki().server_cert_pem;
  o.tls_key_pem = TrustedPki::pki().server_key_pem;
  o.test_hooks = true;
  o.keep_alive = false;  // dropped replies are then never retried by the HTTP client itself
  auto s = signal_server::SignalServer::start(std::move(o));
  EXPECT_TRUE(s) << s.error();
  return s ? std::move(*s) : nullptr;
}

}  // namespace hv::desktop::testing
