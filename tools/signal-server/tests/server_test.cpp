/*
 * Drives a real SignalServer through its sockets on the loopback interface and checks what the
 * network front adds to the service: test hooks, body limits, malformed requests, the caller's
 * address and TLS. Tests of the plain HTTP front start a server, send requests with
 * loopback_agent() or raw_exchange(), and read the status that comes back. The TLS tests pass a
 * certificate and key to lookup_over_https(), which runs one server for one look-up and returns
 * the status or the failure as text. The kept-CA tests work on files in a temporary directory,
 * where the file modes and the pairing of certificate and key decide the result.
 */
#include "tools/signal-server/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "networking/http.hpp"
#include "testing/loopback_agent.hpp"
#include "testing/temp_dir.hpp"
#include "tools/signal-server/test_pki.hpp"

namespace hv::signal_server {
namespace {

// The body limit of 1024 bytes is what the oversized request test runs into. A failed start
// records a test failure and yields null, so callers assert the pointer before they use it.
std::unique_ptr<SignalServer> start(bool hooks) {
  ServerOptions o;
  o.test_hooks = hooks;
  o.max_body_bytes = 1024;
  auto s = SignalServer::start(std::move(o));
  EXPECT_TRUE(s) << s.error();
  return s ? std::move(*s) : nullptr;
}

using networking::test_support::loopback_agent;
using networking::test_support::loopback_agent_settings;

// Sends raw bytes on a fresh connection and returns whatever comes back before close.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // Closing only the sending side tells the server that no more bytes follow, while the reply can
  // still be read. A refused connection leaves the result empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(SignalServerHooks, ExistOnlyWithTheFlag) {
  auto plain = start(false);
  ASSERT_TRUE(plain);
  // Without the flag the direct calls are refused as well as the HTTP routes, which answer 404
  // like a path that does not exist.
  EXPECT_FALSE(plain->inject_fault(Fault{}));
  EXPECT_FALSE(plain->dump_state());
  auto r = loopback_agent().get(plain->http_base() + "/v1/test/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = loopback_agent().post_json(plain->http_base() + "/v1/test/faults",
                                 R"({"endpoint":"/v1/devices/lookup"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = loopback_agent().post_json(plain->http_base() + "/v1/test/relay", R"({"mode":"silent"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  auto hooked = start(true);
  ASSERT_TRUE(hooked);
  r = loopback_agent().get(hooked->http_base() + "/v1/test/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"devices\""), std::string::npos);
}

TEST(SignalServerHooks, FaultsApplyToTheNextCallsOfOneEndpoint) {
  auto server = start(true);
  ASSERT_TRUE(server);
  const std::string lookup = server->http_base() + "/v1/devices/lookup";
  auto r =
      loopback_agent().post_json(server->http_base() + "/v1/test/faults",
                                 R"({"endpoint":"/v1/devices/lookup","status":503,"count":2})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // With a count of 2 the fault answers two calls. The third reaches the service, which answers
  // 200 even for a display ID it does not know.
  for (int expect : {503, 503, 200}) {
    auto reply = loopback_agent().post_json(lookup, R"({"displayId":"123456789"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, expect);
  }
  // Another endpoint and another method are not affected.
  Fault f;
  f.method = "GET";
  // The fault names one session ID and the GET below asks for another, yet it gets 418: a fault
  // covers the route with its ID part left open, not one exact path.
  f.endpoint = "/v1/sessions/0b4f2a6e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  f.status = 418;
  ASSERT_TRUE(server->inject_fault(f));
  // An empty object lacks the display ID, so 400 is the route's ordinary answer and shows that the
  // GET fault did not touch this POST.
  EXPECT_EQ(loopback_agent().post_json(lookup, "{}")->status, 400);
  EXPECT_EQ(loopback_agent()
                .get(server->http_base() + "/v1/sessions/11111111-1c3d-4e5f-8a9b-0c1d2e3f4a5b")
                ->status,
            418);
  // Three calls in the loop and the one with the empty object make 4, so calls answered by a fault
  // and refused calls are counted too.
  EXPECT_EQ(server->calls_to("POST", "/v1/devices/lookup"), 4);
}

TEST(SignalServerHooks, RelayModeNamesAKnownModeAndAnswersTheSessionsItReached) {
  auto server = start(true);
  ASSERT_TRUE(server);
  const std::string hook = server->http_base() + "/v1/test/relay";
  // Allowing a ticket is enough for the hub to know session s1, although no peer joins. A mode
  // sent without a session ID therefore reaches 1 session, and one for an unknown session reaches
  // 0 and still gets 200.
  server->relay_hub()->allow("s1", Role::Client, "ticket");
  struct Case {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {R"({"mode":"silent"})", 200, R"({"sessions":1})"},
      {R"({"sessionId":"s1","mode":"cut"})", 200, R"({"sessions":1})"},
      {R"({"sessionId":"other","mode":"normal"})", 200, R"({"sessions":0})"},
      {R"({"mode":"loud"})", 400, nullptr},
      {R"({"sessionId":"s1"})", 400, nullptr},
      {R"({"sessionId":7,"mode":"normal"})", 400, nullptr},
      {R"({"sessionId":"s1","mode":"cut","afterBytes":4000000})", 200, R"({"sessions":1})"},
      {R"({"mode":"silent","afterBytes":10})", 400, nullptr},
      {R"({"mode":"cut","afterBytes":-1})", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = loopback_agent().post_json(hook, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Refused modes are checked by status alone, so their rows carry no answer text.
    if (c.answer) {
      EXPECT_EQ(r->body, c.answer);
    }
  }
}

TEST(SignalServerHttp, OversizedAndGarbageRequestsAreSurvived) {
  auto server = start(false);
  ASSERT_TRUE(server);
  // 4096 bytes exceed the limit of 1024 that start() sets, so the size is refused before the blank
  // content could matter as JSON.
  auto big = loopback_agent().post_json(server->http_base() + "/v1/devices/lookup",
                                        std::string(4096, ' '));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // The second input holds a zero byte, so its length of 10 is given explicitly; otherwise the
  // string would end there. The third declares a length too large for 64 bits, and the last sends
  // a long header that never ends.
  for (const std::string& garbage :
       {std::string("NOT HTTP AT ALL\r\n\r\n"), std::string("\x16\x03\x01\x00\x05hello", 10),
        std::string("POST /v1/auth/login HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"),
        std::string("GET /v1/sessions/x HTTP/1.1\r\nHost: a\r\n") + std::string(20000, 'x')}) {
    (void)raw_exchange(server->http_port(), garbage);
  }
  // The replies to the malformed input are not compared; a normal look-up answered afterwards is
  // the proof that the server still works.
  auto ok = loopback_agent().post_json(server->http_base() + "/v1/devices/lookup",
                                       R"({"displayId":"123456789"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Stopping twice must be harmless. Afterwards the agent gets an error instead of a reply.
  server->stop();
  server->stop();
  EXPECT_FALSE(loopback_agent().post_json(server->http_base() + "/v1/devices/lookup", "{}"));
}

TEST(SignalServerHttp, LookupsOfOneConnectingAddressShareOneBucket) {
  ServerOptions o;
  o.service.lookup_burst = 2;
  // At 0.001 tokens a second a new one takes 1000 seconds, so the bucket cannot refill during the
  // test and the burst of 2 gives 200, 200, 429.
  o.service.lookups_per_second = 0.001;
  auto s = SignalServer::start(std::move(o));
  ASSERT_TRUE(s) << s.error();
  const std::string lookup = (*s)->http_base() + "/v1/devices/lookup";
  for (int expected : {200, 200, 429}) {
    auto r = loopback_agent().post_json(lookup, R"({"displayId":"123456789"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, expected) << r->body;
  }
}

// A client that trusts the CA certificate in `ca_pem`, as the program does through HV_TLS_CERT.
networking::HttpAgentSettings trusting(const std::string& ca_pem) {
  networking::HttpAgentSettings settings = loopback_agent_settings();
  settings.tls =
      networking::build_tls_config(std::vector<std::uint8_t>(ca_pem.begin(), ca_pem.end()));
  return settings;
}

// Starts an HTTPS-only server with `pki`'s certificate and posts one lookup to it with
// `client`: the answer's status, or what failed.
std::string lookup_over_https(const TestPki& pki, const networking::HttpAgent& client) {
  ServerOptions o;
  o.plain_http = false;
  o.tls_cert_pem = pki.server_cert_pem;
  o.tls_key_pem = pki.server_key_pem;
  auto server = SignalServer::start(std::move(o));
  if (!server) return "start: " + server.error();
  // Port 0 is how the server reports that it has no plain HTTP listener.
  if ((*server)->http_port() != 0) return "plain HTTP served too";
  auto r = client.post_json((*server)->https_base() + "/v1/devices/lookup",
                            R"({"displayId":"123456789"})");
  return r ? std::to_string(r->status) : r.error().text;
}

TEST(SignalServerHttp, RefusesBadTlsMaterialAndServesHttps) {
  ServerOptions bad;
  bad.tls_cert_pem = "not a certificate";
  bad.tls_key_pem = "not a key";
  EXPECT_FALSE(SignalServer::start(std::move(bad)));

  auto pki = make_test_pki();
  ASSERT_TRUE(pki);
  // The client is given the CA's certificate, not the server's, so 200 needs a chain that
  // verifies.
  EXPECT_EQ(lookup_over_https(*pki, networking::HttpAgent(trusting(pki->ca_cert_pem))), "200");
}

// A server started again with the kept CA is trusted by a client that read the CA's
// certificate before the restart, as a running program is.
TEST(SignalServerHttp, KeptCaIsTrustedAcrossRestarts) {
  core::test_support::TempDir dir;
  const auto cert_file = dir / "ca.pem";
  const auto key_file = dir / "ca.key";
  // The directory is empty, so this first call creates both files; the calls in the loop find them
  // and must return the same CA.
  auto first_ca = keep_test_ca(cert_file, key_file);
  ASSERT_TRUE(first_ca) << first_ca.error();
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the CA's key is its owner's alone";
  const networking::HttpAgent client(trusting(first_ca->cert_pem));

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto ca = keep_test_ca(cert_file, key_file);
    ASSERT_TRUE(ca) << ca.error();
    auto pki = issue_test_server_cert(*ca);
    ASSERT_TRUE(pki) << pki.error();
    EXPECT_EQ(pki->ca_cert_pem, first_ca->cert_pem);
    EXPECT_EQ(lookup_over_https(*pki, client), "200");
  }
}

TEST(SignalServerHttp, KeptCaRefusesHalfOrOpenFiles) {
  core::test_support::TempDir dir;
  auto ca = make_test_ca();
  ASSERT_TRUE(ca) << ca.error();
  // The link's target gets mode 0600, so the link case is refused for being a link and not for its
  // permissions.
  core::test_support::write_file(dir / "private.key", ca->key_pem);
  ::chmod((dir / "private.key").c_str(), 0600);
  enum class Key { None, File, Link };
  struct Case {
    const char* name;
    bool cert;
    Key key;
    mode_t key_mode;
  } cases[] = {
      {"certificate without key", true, Key::None, 0600},
      {"key without certificate", false, Key::File, 0600},
      {"key that others may read", true, Key::File, 0640},
      {"key through a link", true, Key::Link, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir / c.name;
    std::filesystem::create_directory(folder);
    if (c.cert) core::test_support::write_file(folder / "ca.pem", ca->cert_pem);
    if (c.key == Key::File) {
      core::test_support::write_file(folder / "ca.key", ca->key_pem);
      ::chmod((folder / "ca.key").c_str(), c.key_mode);
    }
    if (c.key == Key::Link) std::filesystem::create_symlink(dir / "private.key", folder / "ca.key");
    EXPECT_FALSE(keep_test_ca(folder / "ca.pem", folder / "ca.key"));
    // A refused call must not complete the pair: with only a key present, no certificate may
    // appear.
    EXPECT_EQ(std::filesystem::exists(folder / "ca.pem"), c.cert) << "nothing made beside it";
  }
  // A certificate with another CA's key makes no server certificate.
  auto other = make_test_ca();
  ASSERT_TRUE(other);
  EXPECT_FALSE(issue_test_server_cert({ca->cert_pem, other->key_pem}));
}

}  // namespace
}  // namespace hv::signal_server
