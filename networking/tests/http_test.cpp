#include "networking/http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tools/signal-server/server.hpp"
#include "tools/signal-server/test_pki.hpp"

namespace hv::networking {
namespace {

using signal_server::Fault;
using signal_server::SignalServer;

TEST(NetworkingUrl, PercentEncodingAndJoining) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a b/&?=%#\xc3\xa7"), "a%20b%2F%26%3F%3D%25%23%C3%A7");
  struct Case {
    const char* base;
    const char* expect;
  } cases[] = {
      {"https://h", "https://h/v1/x"},
      {"https://h/", "https://h/v1/x"},
      {"https://h///", "https://h/v1/x"},
      {"", "/v1/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(join_url(c.base, "/v1/x"), c.expect);
  }
}

class NetworkingHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = signal_server::make_test_pki();
    ASSERT_TRUE(pki) << pki.error();
    pki_ = new signal_server::TestPki(*pki);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    signal_server::ServerOptions o;
    o.tls_cert_pem = pki_->server_cert_pem;
    o.tls_key_pem = pki_->server_key_pem;
    o.test_hooks = true;
    auto s = SignalServer::start(std::move(o));
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }
  HttpAgent agent(std::chrono::milliseconds read_timeout = std::chrono::seconds(10),
                  std::size_t cap = 1 << 20) {
    HttpAgentSettings settings;
    settings.tls = build_tls_config(
        std::vector<std::uint8_t>(pki_->ca_cert_pem.begin(), pki_->ca_cert_pem.end()));
    settings.read_timeout = read_timeout;
    settings.max_body_bytes = cap;
    return HttpAgent(settings);
  }
  static inline signal_server::TestPki* pki_ = nullptr;
  std::unique_ptr<SignalServer> server_;
};

TEST_F(NetworkingHttp, HttpsTrustsOnlyTheConfiguredCa) {
  const std::string body = R"({"displayId":"123456789"})";
  auto trusted = agent().post_json(server_->https_base() + "/v1/devices/lookup", body);
  ASSERT_TRUE(trusted) << trusted.error().text;
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, R"({"found":false,"online":false})");

  auto other = signal_server::make_test_pki();
  ASSERT_TRUE(other);
  HttpAgentSettings settings;
  settings.tls = build_tls_config(
      std::vector<std::uint8_t>(other->ca_cert_pem.begin(), other->ca_cert_pem.end()));
  auto untrusted =
      HttpAgent(settings).post_json(server_->https_base() + "/v1/devices/lookup", body);
  EXPECT_FALSE(untrusted);

  auto plain = agent().post_json(server_->http_base() + "/v1/devices/lookup", body);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
}

TEST_F(NetworkingHttp, ErrorStatusIsAReplyNotAFailure) {
  auto r = agent().get(server_->https_base() + "/v1/nowhere");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"code":"not_found"})");
}

TEST_F(NetworkingHttp, TransportFailures) {
  Fault close;
  close.endpoint = "/v1/devices/lookup";
  close.kind = Fault::Kind::Close;
  ASSERT_TRUE(server_->inject_fault(close));
  EXPECT_FALSE(agent().post_json(server_->http_base() + "/v1/devices/lookup", "{}"));

  Fault slow;
  slow.endpoint = "/v1/devices/lookup";
  slow.kind = Fault::Kind::Delay;
  slow.delay = std::chrono::milliseconds(2500);
  ASSERT_TRUE(server_->inject_fault(slow));
  EXPECT_FALSE(
      agent(std::chrono::seconds(1)).post_json(server_->http_base() + "/v1/devices/lookup", "{}"));

  // A reply above the cap is abandoned; the state dump is a few hundred bytes.
  auto capped = agent(std::chrono::seconds(10), 16).get(server_->http_base() + "/v1/test/state");
  EXPECT_FALSE(capped);

  EXPECT_FALSE(agent().get("ftp://127.0.0.1/"));
  EXPECT_FALSE(agent().get("/v1/signaling/inbox"));  // empty base
}

TEST_F(NetworkingHttp, SharedAgentServesManyThreads) {
  HttpAgent a = agent();
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto r = a.post_json(server_->https_base() + "/v1/devices/lookup",
                             R"({"displayId":"123456789"})");
        if (r && r->status == 200) ok++;
      }
    });
  threads.clear();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace hv::networking
