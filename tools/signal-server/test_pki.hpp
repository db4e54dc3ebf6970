#pragma once
// A throw-away certificate authority and a loopback server certificate made in memory
// (P-256, valid for a day), for tests and local runs. Nothing here is ever stored in
// the repository. The keys live only as long as the process that made them, except a CA
// kept in files for the next start of a server (`keep_test_ca`).
#include <expected>
#include <filesystem>
#include <string>

namespace hv::signal_server {

struct TestCa {
  std::string cert_pem;
  std::string key_pem;
};

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // for 127.0.0.1, ::1 and localhost, signed by the CA
  std::string server_key_pem;
};

std::expected<TestCa, std::string> make_test_ca();

// A new server certificate and key signed by `ca`; refuses a CA whose key is not the
// certificate's.
std::expected<TestPki, std::string> issue_test_server_cert(const TestCa& ca);

// A new CA and a server certificate it signed.
std::expected<TestPki, std::string> make_test_pki();

// The CA kept in `cert_file` and `key_file`, so that every start of a server signs with
// the CA that programs started earlier trust. When neither file exists a new CA is made
// and written there (the key readable by its owner only, neither file ever written over);
// one without the other, or a key that others may read, is refused. Whether the files
// hold a CA and its key, `issue_test_server_cert` tells.
std::expected<TestCa, std::string> keep_test_ca(const std::filesystem::path& cert_file,
                                                const std::filesystem::path& key_file);

}  // namespace hv::signal_server
