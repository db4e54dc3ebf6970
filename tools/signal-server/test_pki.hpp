#pragma once
// A throw-away certificate authority and a loopback server certificate made in memory
// (P-256, valid for a day), for tests and local runs. Nothing here is ever stored in
// the repository; the keys live only as long as the process that made them.
#include <expected>
#include <string>

namespace hv::signal_server {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // for 127.0.0.1, ::1 and localhost, signed by the CA
  std::string server_key_pem;
};

std::expected<TestPki, std::string> make_test_pki();

}  // namespace hv::signal_server
