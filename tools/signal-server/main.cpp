// hv-signal-server: the signalling server for tests and for running the program on one
// machine or network. Prints the listening addresses and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/signal-server/server.hpp"
#include "tools/signal-server/test_pki.hpp"

namespace {

constexpr const char* kUsage = R"(usage: hv-signal-server [options]
  --address A            listen address (default 127.0.0.1)
  --http-port N          plain HTTP port (default 0: a free port)
  --no-http              serve HTTPS only
  --https-port N         HTTPS port (default 0: a free port)
  --cert FILE --key FILE serve HTTPS with this PEM certificate chain and key
  --ephemeral-ca FILE    serve HTTPS with a throw-away CA made at start; its certificate
                         (never its key) is written to FILE for HV_TLS_CERT
  --user NAME:PASSWORD   an operator that may log in (repeatable); also read one per
                         line from the file named by HV_SIGNAL_USERS_FILE
  --require-login        refuse connection requests without an operator token
  --test-hooks           add /v1/test/state and /v1/test/faults
)";

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

bool add_user(hv::signal_server::ServiceOptions& o, const std::string& spec) {
  const auto colon = spec.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  o.users.push_back({spec.substr(0, colon), spec.substr(colon + 1)});
  return true;
}

std::optional<std::uint16_t> parse_port(const std::string& s) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(s, &used);
    if (used != s.size() || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  hv::signal_server::ServerOptions options;
  std::string cert_file, key_file, ca_out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--test-hooks")
      options.test_hooks = true;
    else if (arg == "--no-http")
      options.plain_http = false;
    else if (arg == "--require-login")
      options.service.require_operator_login = true;
    else if (arg == "--address" && (v = next()))
      options.address = *v;
    else if (arg == "--cert" && (v = next()))
      cert_file = *v;
    else if (arg == "--key" && (v = next()))
      key_file = *v;
    else if (arg == "--ephemeral-ca" && (v = next()))
      ca_out = *v;
    else if (arg == "--user" && (v = next()) && add_user(options.service, *v)) {
    } else if (arg == "--http-port" && (v = next()) && parse_port(*v))
      options.http_port = *parse_port(*v);
    else if (arg == "--https-port" && (v = next()) && parse_port(*v))
      options.https_port = *parse_port(*v);
    else {
      std::cerr << kUsage;
      return arg == "--help" ? 0 : 2;
    }
  }
  if (const char* users_file = std::getenv("HV_SIGNAL_USERS_FILE"); users_file && *users_file) {
    std::string text;
    if (!read_file(users_file, text)) {
      std::cerr << "cannot read " << users_file << "\n";
      return 2;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && !add_user(options.service, line)) {
        std::cerr << "bad user line in " << users_file << "\n";
        return 2;
      }
  }
  if (!cert_file.empty() || !key_file.empty()) {
    if (!read_file(cert_file, options.tls_cert_pem) || !read_file(key_file, options.tls_key_pem)) {
      std::cerr << "cannot read --cert or --key\n";
      return 2;
    }
  } else if (!ca_out.empty()) {
    auto pki = hv::signal_server::make_test_pki();
    if (!pki) {
      std::cerr << pki.error() << "\n";
      return 1;
    }
    std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
    out << pki->ca_cert_pem;
    if (!out.flush()) {
      std::cerr << "cannot write " << ca_out << "\n";
      return 1;
    }
    options.tls_cert_pem = pki->server_cert_pem;
    options.tls_key_pem = pki->server_key_pem;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask

  auto server = hv::signal_server::SignalServer::start(std::move(options));
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  if ((*server)->http_port()) std::cout << "http " << (*server)->http_base() << std::endl;
  if ((*server)->https_port()) std::cout << "https " << (*server)->https_base() << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  (*server)->stop();
  return 0;
}
