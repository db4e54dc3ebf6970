// hv-signal-server: the signalling server for tests and for running the program on one
// machine or network, which also takes the program's feedback and session statistics
// (its account routes). Prints the listening addresses and runs until SIGINT or SIGTERM.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/signal-server/private_file.hpp"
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
                         (never its key) is written to FILE, which must not exist yet,
                         for HV_TLS_CERT
  --ca-cert FILE --ca-key FILE
                         serve HTTPS with a certificate made at start and signed by the
                         CA in these files; when neither exists, a throw-away CA is made
                         and kept there (the key readable by its owner only), so that a
                         restarted server is trusted by programs that read FILE before
  --users-file FILE      operators that may log in, one NAME:PASSWORD a line; the file
                         must not be readable by group or others; "-" reads standard input
  --tcp-relay-port N     also serve the TCP relay on this port (0: a free port)
  --require-login        refuse connection requests without an operator token
  --test-hooks           add /v1/test/state, /v1/test/faults and /v1/test/calls
)";

// Reads the operators' file, refusing one that others may read: passwords stay private.
std::optional<std::string> read_users_file(const std::string& path, std::string& out) {
  // The returned value is the error text, so nullopt means success. Standard input is read to its
  // end, which holds back the start until the writer closes it.
  if (path == "-") {
    std::ostringstream s;
    s << std::cin.rdbuf();
    out = s.str();
    return std::nullopt;
  }
  auto text = hv::signal_server::read_private_file(path);
  if (!text) return text.error();
  out = std::move(*text);
  return std::nullopt;
}

// Writes the CA certificate to a new file: never over an existing file or through a link.
bool write_new_file(const std::string& path, const std::string& text) {
  // O_EXCL makes the existence check and the creation one step, so no other process can slip a
  // file in between. The mode lets others read the file, as it holds a certificate and no key.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so each round resumes at `done`: if 1000 of 1200
  // bytes go out first, the next call sends the 200 from offset 1000.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // fsync() also reports errors that only show when the data reaches the disk, so true means more
  // than that the kernel took the bytes.
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// An empty path cannot be opened, so giving only one of --cert and --key ends in main's "cannot
// read" message.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

bool add_user(hv::signal_server::ServiceOptions& o, const std::string& spec) {
  // The first colon splits the line, so a password may hold colons itself: "ann:a:b" gives the
  // name "ann" and the password "a:b". A line without a colon or with an empty name is refused.
  const auto colon = spec.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  o.users.push_back({spec.substr(0, colon), spec.substr(colon + 1)});
  return true;
}

std::optional<std::uint16_t> parse_port(const std::string& s) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(s, &used);
    // stoul stops at the first character it cannot use, so "80x" gives 80 with `used` at 2 of 3
    // and is refused; 65536 fails the range test. Text without digits or too large a number makes
    // stoul throw, which the catch turns into nullopt as well. 0 passes, since it asks for a free
    // port.
    if (used != s.size() || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  hv::signal_server::ServerOptions options;
  std::string cert_file, key_file, ca_out, ca_cert_file, ca_key_file, users_file;
  std::optional<std::uint16_t> tcp_relay_port;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves `i` past the value so that the loop does not read it as an option. The && in each
    // branch below calls this only once the name has matched; at the end of the arguments it gives
    // nullopt, and the chain falls through to the usage text.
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
    else if (arg == "--ca-cert" && (v = next()))
      ca_cert_file = *v;
    else if (arg == "--ca-key" && (v = next()))
      ca_key_file = *v;
    else if (arg == "--users-file" && (v = next()))
      users_file = *v;
    else if (arg == "--tcp-relay-port" && (v = next()) && parse_port(*v))
      tcp_relay_port = parse_port(*v);
    else if (arg == "--http-port" && (v = next()) && parse_port(*v))
      options.http_port = *parse_port(*v);
    else if (arg == "--https-port" && (v = next()) && parse_port(*v))
      options.https_port = *parse_port(*v);
    else {
      std::cerr << kUsage;
      // --help has no branch of its own: it lands here with unknown options, missing values and
      // bad ports, and only the exit status tells them apart.
      return arg == "--help" ? 0 : 2;
    }
  }
  if (!users_file.empty()) {
    std::string text;
    if (auto refused = read_users_file(users_file, text)) {
      std::cerr << *refused << "\n";
      return 2;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && !add_user(options.service, line)) {
        // Names the file but not the line, which could hold a password.
        std::cerr << "bad user line in " << users_file << "\n";
        return 2;
      }
  }
  // The certificate sources are tried in a fixed order and the first one named wins: --cert/--key,
  // then --ca-cert/--ca-key, then --ephemeral-ca. A lower one given as well is passed over without
  // a message.
  if (!cert_file.empty() || !key_file.empty()) {
    if (!read_file(cert_file, options.tls_cert_pem) || !read_file(key_file, options.tls_key_pem)) {
      std::cerr << "cannot read --cert or --key\n";
      return 2;
    }
  } else if (!ca_cert_file.empty() || !ca_key_file.empty()) {
    if (ca_cert_file.empty() || ca_key_file.empty()) {
      std::cerr << "--ca-cert and --ca-key go together\n";
      return 2;
    }
    auto ca = hv::signal_server::keep_test_ca(ca_cert_file, ca_key_file);
    if (!ca) {
      std::cerr << ca.error() << "\n";
      return 1;
    }
    // Only the CA is kept between runs; the server's own certificate is issued again at each
    // start, which clients accept because they trust the CA.
    auto pki = hv::signal_server::issue_test_server_cert(*ca);
    if (!pki) {
      std::cerr << pki.error() << "\n";
      return 1;
    }
    options.tls_cert_pem = pki->server_cert_pem;
    options.tls_key_pem = pki->server_key_pem;
  } else if (!ca_out.empty()) {
    auto pki = hv::signal_server::make_test_pki();
    if (!pki) {
      std::cerr << pki.error() << "\n";
      return 1;
    }
    // Written before the server starts, so a script that waits for the "https" line finds the CA
    // certificate already in place.
    if (!write_new_file(ca_out, pki->ca_cert_pem)) {
      std::cerr << "cannot create " << ca_out << " (it must not exist yet)\n";
      return 1;
    }
    options.tls_cert_pem = pki->server_cert_pem;
    options.tls_key_pem = pki->server_key_pem;
  }

  // Must come before SignalServer::start: a thread created earlier would keep the signals
  // unblocked, and their default action would end the process there instead of waking sigwait
  // below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask

  // Copied now because `options` is moved from on the next line, while the relay still needs the
  // address.
  const std::string address = options.address;
  auto server = hv::signal_server::SignalServer::start(std::move(options));
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  // std::endl flushes, so a parent process reading through a pipe sees the address at once rather
  // than when the buffer fills.
  if ((*server)->http_port()) std::cout << "http " << (*server)->http_base() << std::endl;
  if ((*server)->https_port()) std::cout << "https " << (*server)->https_base() << std::endl;
  std::unique_ptr<hv::signal_server::TcpRelayServer> tcp_relay;
  // The optional keeps "not asked for" apart from port 0, which does start a relay.
  if (tcp_relay_port) {
    const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    auto relay = hv::signal_server::TcpRelayServer::start(
        (*server)->relay_hub(), host + ":" + std::to_string(*tcp_relay_port));
    if (!relay) {
      std::cerr << relay.error() << "\n";
      return 1;
    }
    tcp_relay = std::move(*relay);
    // Prints the port the relay reports, not the one requested, which may have been 0.
    std::cout << "tcp-relay tcp://" << host << ":" << tcp_relay->port() << std::endl;
  }
  int sig = 0;
  // A signal that came during the start stays pending while blocked, so it is taken here and the
  // normal shutdown still runs.
  sigwait(&signals, &sig);
  // The relay was started on the server's hub, so it goes first; the declaration order gives the
  // same sequence on the early return above.
  tcp_relay.reset();
  (*server)->stop();
  return 0;
}
