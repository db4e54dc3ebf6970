#include "networking/http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/log_capture.hpp"
#include "testing/loopback_agent.hpp"
#include "testing/scripted_http_server.hpp"
#include "tools/signal-server/server.hpp"
#include "tools/signal-server/test_pki.hpp"

namespace hv::networking {
namespace {

using namespace std::chrono_literals;
using signal_server::Fault;
using signal_server::SignalServer;
using test_support::http_reply;
using test_support::kLoopbackWait;
using test_support::loopback_agent_settings;
using test_support::ReplyScript;
using test_support::ScriptedHttpServer;
using test_support::ScriptedRequest;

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
    // These tests load the agent, not the server: lookups from loopback are not throttled.
    o.service.lookup_burst = 1'000;
    auto s = SignalServer::start(std::move(o));
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }
  static HttpAgentSettings trusting_settings() {
    HttpAgentSettings settings = loopback_agent_settings();
    settings.tls = build_tls_config(
        std::vector<std::uint8_t>(pki_->ca_cert_pem.begin(), pki_->ca_cert_pem.end()));
    return settings;
  }
  HttpAgent agent(std::chrono::milliseconds read_timeout = kLoopbackWait,
                  std::size_t cap = 1 << 20) {
    HttpAgentSettings settings = trusting_settings();
    settings.read_timeout = read_timeout;
    settings.max_body_bytes = cap;
    return HttpAgent(settings);
  }
  static test_support::ServerTls server_tls() {
    return {pki_->server_cert_pem, pki_->server_key_pem};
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

// The read time-out waits for any further data: header lines count as much as body bytes.
TEST_F(NetworkingHttp, ReplyInSlowPiecesIsNotCutOff) {
  ReplyScript script;
  script.pieces.emplace_back(700ms, "HTTP/1.1 200 OK\r\nConnection: close\r\n");
  for (const char* line : {"Content-Length: 2\r\n", "X-A: 1\r\n", "X-B: 2\r\n", "X-C: 3\r\n"})
    script.pieces.emplace_back(700ms, line);
  script.pieces.emplace_back(700ms, "\r\nok");
  ScriptedHttpServer server([&](const ScriptedRequest&) { return script; });
  auto r = agent(1000ms).get(server.base() + "/slow");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "ok");
}

// A reply that keeps dripping ends at the request deadline; without one (downloads) it
// is read to its end.
TEST_F(NetworkingHttp, RequestDeadlineEndsADrippingReply) {
  ReplyScript drip;
  drip.pieces.emplace_back(0ms,
                           "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8\r\n\r\n");
  for (int i = 0; i < 8; ++i) drip.pieces.emplace_back(350ms, "x");
  ScriptedHttpServer server([&](const ScriptedRequest&) { return drip; });

  HttpAgentSettings settings = trusting_settings();
  settings.read_timeout = 1000ms;
  settings.request_deadline = 1200ms;
  const auto started = std::chrono::steady_clock::now();
  auto cut = HttpAgent(settings).get(server.base() + "/drip");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, "no complete reply within 1200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2800ms);

  settings.request_deadline = 0ms;
  auto whole = HttpAgent(settings).get(server.base() + "/drip");
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->body, "xxxxxxxx");
}

// Redirects stay on https; plain http only from a plain loopback request. A login body
// must never reach a plain-HTTP server through a redirect.
TEST_F(NetworkingHttp, RedirectsNeverLeaveHttps) {
  ScriptedHttpServer plain([](const ScriptedRequest& r) {
    if (r.head.starts_with("POST /land "))
      return ReplyScript{{{0ms, http_reply(200, "", "plain")}}};
    return ReplyScript{{{0ms, http_reply(307, "Location: /land\r\n", "")}}};
  });
  std::string secure_base;
  ScriptedHttpServer secure(
      [&](const ScriptedRequest& r) {
        if (r.head.starts_with("POST /land "))
          return ReplyScript{{{0ms, http_reply(200, "", "tls")}}};
        const std::string to = r.head.starts_with("POST /to-plain ") ? plain.base() : secure_base;
        return ReplyScript{{{0ms, http_reply(307, "Location: " + to + "/land\r\n", "")}}};
      },
      server_tls());
  secure_base = secure.base();

  struct Case {
    std::string url;
    std::optional<std::string> landed;  // the final body, or nothing for a refusal
  } cases[] = {
      {secure.base() + "/to-plain", std::nullopt},
      {secure.base() + "/to-tls", "tls"},
      {plain.base() + "/to-plain", "plain"},
  };
  const std::string login = R"({"password":"hunter2"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t plain_before = plain.requests().size();
    auto r = agent().post_json(c.url, login);
    if (!c.landed) {
      EXPECT_FALSE(r);
      EXPECT_EQ(plain.requests().size(), plain_before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, *c.landed);
  }
}

// libcurl's informational lines reach the network log; its header traces never do.
TEST_F(NetworkingHttp, CurlTextIsLoggedWithoutHeaders) {
  testing_support::LogCapture logs("info,libcurl=debug");
  ASSERT_TRUE(logs.ok());
  ScriptedHttpServer server([](const ScriptedRequest&) {
    return ReplyScript{{{0ms, http_reply(200, "", "{}")}}};
  });
  HttpRequest request;
  request.url = server.base() + "/logged";
  request.headers.emplace_back("Authorization", "Bearer token-must-not-be-logged");
  ASSERT_TRUE(agent().send(request));
  const auto events = logs.events("libcurl");
  EXPECT_FALSE(events.empty());
  for (const auto& e : events) {
    const auto text = core::write_json(e);
    EXPECT_EQ(text.find("token-must-not-be-logged"), std::string::npos) << text;
    EXPECT_EQ(text.find("Authorization"), std::string::npos) << text;
  }
}

TEST_F(NetworkingHttp, StreamedBodiesReachTheSinkOnlyFromTheFinalReply) {
  const std::string body(200'000, 'b');
  ScriptedHttpServer server(
      [&](const ScriptedRequest& r) {
        if (r.head.starts_with("GET /moved "))
          return ReplyScript{{{0ms, http_reply(302, "Location: /body\r\n", "redirect body")}}};
        if (r.head.starts_with("GET /body "))
          return ReplyScript{{{0ms, http_reply(200, "", body)}}};
        if (r.head.starts_with("GET /empty ")) return ReplyScript{{{0ms, http_reply(204, "", "")}}};
        // No length: the body ends with the connection.
        return ReplyScript{{{0ms, "HTTP/1.1 404 X\r\nConnection: close\r\n\r\nnot here"}}};
      },
      server_tls());
  struct Sink : HttpBodySink {
    std::vector<std::pair<long, std::optional<std::uint64_t>>> begins;
    std::string data;
    std::size_t refuse_after = SIZE_MAX;
    bool begin(long status, std::optional<std::uint64_t> length) override {
      begins.emplace_back(status, length);
      return true;
    }
    bool write(std::span<const char> piece) override {
      data.append(piece.data(), piece.size());
      return data.size() < refuse_after;
    }
  };
  struct Case {
    const char* path;
    long status;
    std::optional<std::uint64_t> length;
    std::string data;
  } cases[] = {
      {"/moved", 200, body.size(), body},
      {"/empty", 204, 0, ""},
      {"/missing", 404, std::nullopt, "not here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Sink sink;
    HttpRequest request;
    request.url = server.base() + c.path;
    auto reply = agent().stream(request, sink);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(reply->body.empty());
    ASSERT_EQ(sink.begins.size(), 1u);
    EXPECT_EQ(sink.begins[0], std::make_pair(c.status, c.length));
    EXPECT_EQ(sink.data, c.data);
  }

  // A body over the cap fails (never cut), and so does a sink that stops taking it.
  HttpRequest request;
  request.url = server.base() + "/body";
  Sink capped;
  auto over = agent(kLoopbackWait, body.size() - 1).stream(request, capped);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "reply larger than " + std::to_string(body.size() - 1) + " bytes");
  Sink stopping;
  stopping.refuse_after = 1;
  auto stopped = agent().stream(request, stopping);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text, "reply refused by the receiver");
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
