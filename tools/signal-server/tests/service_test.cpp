#include "tools/signal-server/service.hpp"

#include <gtest/gtest.h>

#include "authentication/records.hpp"
#include "core/json.hpp"
#include "testing/test_host.hpp"

namespace hv::signal_server {
namespace {

using core::JsonValue;
using testing::TestHost;

class SignalServerService : public ::testing::Test {
 protected:
  SignalServerService() { reset({}); }

  void reset(ServiceOptions options) {
    options.users = {{"ayse", "correct horse"}};
    service_ = std::make_unique<SignalService>(options, clock_, random_);
  }

  HttpReply call(std::string method, std::string target, std::string body = {},
                 std::string auth = {}) {
    return service_->handle(
        HttpCall{std::move(method), std::move(target), std::move(auth), std::move(body)});
  }
  static JsonValue json(const HttpReply& r) {
    auto v = core::parse_json(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : JsonValue();
  }
  static std::string text(const JsonValue& v, std::string_view key) {
    const JsonValue* m = v.find(key);
    return m && m->is_string() ? m->text() : std::string("<absent>");
  }
  static void expect_error(const HttpReply& r, int status, std::string_view word) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(text(json(r), "code"), word);
  }

  HttpReply poll(const TestHost& host) {
    return call("POST", "/v1/signaling/inbox",
                authentication::write_presence_proof(host.presence(clock_.unix_ms())));
  }
  HttpReply create(std::string_view display_id, std::string auth = {}) {
    return call("POST", "/v1/signaling/requests",
                core::write_json(JsonValue::object()
                                     .set("displayId", JsonValue::string(display_id))
                                     .set("viewerLabel", JsonValue::string("Operatör"))),
                std::move(auth));
  }
  HttpReply decide(const TestHost& host, std::string_view request_id, std::string_view word) {
    auto value =
        authentication::signed_decision_to_value(host.decision(request_id, word, clock_.unix_ms()));
    if (word == "accept")
      value->set("permissions", JsonValue::object()
                                    .set("screen", JsonValue::boolean(true))
                                    .set("chat", JsonValue::boolean(true)));
    return call("POST", "/v1/signaling/respond", core::write_json(*value));
  }
  HttpReply status(std::string_view id, std::string_view claim) {
    return call("GET",
                "/v1/signaling/requests/" + std::string(id) + "?claim=" + std::string(claim));
  }
  // An online host with one pending request: (request id, claim secret).
  std::pair<std::string, std::string> pending_request(const TestHost& host) {
    EXPECT_EQ(poll(host).status, 200);
    auto created = json(create(host.display_id()));
    return {text(created, "requestId"), text(created, "claimSecret")};
  }

  core::FakeClock clock_;
  core::SeededRandom random_{42};
  std::unique_ptr<SignalService> service_;
  TestHost host_{1};
};

TEST_F(SignalServerService, RequestLifecycleFromPresenceToEnd) {
  ASSERT_EQ(
      call("POST", "/v1/devices/lookup", R"({"displayId":")" + host_.display_id() + R"("})").body,
      R"({"found":false,"online":false})");
  auto [id, claim] = pending_request(host_);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(claim.size(), 64u);
  EXPECT_EQ(
      call("POST", "/v1/devices/lookup", R"({"displayId":")" + host_.display_id() + R"("})").body,
      R"({"found":true,"online":true})");
  EXPECT_EQ(text(json(status(id, claim)), "status"), "pending");
  expect_error(create(host_.display_id()), 409, "busy");

  // The request stays in the inbox until it is decided.
  for (int i = 0; i < 2; ++i) {
    auto inbox = json(poll(host_));
    ASSERT_TRUE(inbox.find("request") && inbox.find("request")->is_object());
    EXPECT_EQ(text(*inbox.find("request"), "requestId"), id);
    EXPECT_EQ(text(*inbox.find("request"), "viewerLabel"), "Operatör");
  }

  auto accepted = json(decide(host_, id, "accept"));
  const std::string session_id = text(accepted, "sessionId");
  const std::string ticket = text(accepted, "relayTicket");
  EXPECT_EQ(session_id.size(), 36u);
  EXPECT_EQ(ticket.size(), 64u);
  EXPECT_EQ(
      core::write_json(*accepted.find("permissions")),
      R"({"screen":true,"mouse":false,"keyboard":false,"files":false,"clipboard":false,"chat":true,"admin":false})");
  EXPECT_EQ(json(poll(host_)).find("request")->kind(), JsonValue::Kind::Null);
  expect_error(decide(host_, id, "accept"), 409, "reused");

  auto st = json(status(id, claim));
  EXPECT_EQ(text(st, "status"), "accepted");
  const std::string token = text(st, "sessionToken");
  ASSERT_EQ(token.size(), 64u);

  const std::string viewer_key(64, 'a');
  auto redeem = [&](std::string_view tok) {
    return call("POST", "/v1/sessions/redeem",
                core::write_json(JsonValue::object()
                                     .set("requestId", JsonValue::string(id))
                                     .set("token", JsonValue::string(tok))
                                     .set("viewerPublicHex", JsonValue::string(viewer_key))));
  };
  expect_error(redeem(std::string(64, '0')), 401, "invalid_token");
  auto redeemed = json(redeem(token));
  EXPECT_EQ(text(*redeemed.find("session"), "sessionId"), session_id);
  EXPECT_EQ(text(redeemed, "relayTicket"), ticket);
  expect_error(redeem(token), 409, "reused");
  EXPECT_EQ(json(status(id, claim)).find("sessionToken"), nullptr);
  EXPECT_EQ(text(json(status(id, claim)), "status"), "session");

  EXPECT_EQ(call("GET", "/v1/sessions/" + session_id).body,
            R"({"found":true,"session":{"open":true}})");
  expect_error(call("POST", "/v1/sessions/" + session_id + "/end", R"({"relayTicket":"x"})"), 403,
               "forbidden");
  EXPECT_EQ(
      call("POST", "/v1/sessions/" + session_id + "/end", R"({"relayTicket":")" + ticket + R"("})")
          .status,
      200);
  EXPECT_EQ(call("GET", "/v1/sessions/" + session_id).body,
            R"({"found":true,"session":{"open":false}})");
  EXPECT_EQ(text(json(status(id, claim)), "status"), "disconnected");
}

TEST_F(SignalServerService, RejectAndDisconnectDecisions) {
  auto [id, claim] = pending_request(host_);
  EXPECT_EQ(decide(host_, id, "reject").body, "{}");
  EXPECT_EQ(text(json(status(id, claim)), "status"), "rejected");
  expect_error(decide(host_, id, "accept"), 409, "reused");

  auto [id2, claim2] = pending_request(host_);
  const std::string session_id = text(json(decide(host_, id2, "accept")), "sessionId");
  EXPECT_EQ(decide(host_, id2, "disconnect").body, "{}");
  EXPECT_EQ(text(json(status(id2, claim2)), "status"), "disconnected");
  EXPECT_EQ(call("GET", "/v1/sessions/" + session_id).body,
            R"({"found":true,"session":{"open":false}})");
}

TEST_F(SignalServerService, UnknownRequestsAndSessionsAreNotFound) {
  const std::string unknown = "0b4f2a6e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(status(unknown, std::string(64, 'a')).body, R"({"found":false})");
  EXPECT_EQ(call("GET", "/v1/sessions/" + unknown).body, R"({"found":false})");
  expect_error(call("POST", "/v1/sessions/" + unknown + "/end", R"({"relayTicket":"x"})"), 404,
               "not_found");
  expect_error(call("POST", "/v1/sessions/" + unknown + "/events", R"({"action":"a","detail":""})"),
               404, "not_found");
  expect_error(call("POST", "/v1/sessions/redeem",
                    R"({"requestId":")" + unknown + R"(","token":"t","viewerPublicHex":")" +
                        std::string(64, 'a') + R"("})"),
               404, "not_found");
  expect_error(create("123456789"), 404, "not_found");
  expect_error(decide(host_, unknown, "accept"), 403,
               "forbidden");  // the device never proved itself
}

TEST_F(SignalServerService, SignedProofsAreChecked) {
  TestHost impostor(2, host_.display_id());  // same display ID, another key
  ASSERT_EQ(poll(host_).status, 200);
  struct Case {
    const char* name;
    std::function<std::string()> body;
    int status;
    const char* word;
  };
  const Case cases[] = {
      {"signature of another text",
       [&] {
         auto p = host_.presence(clock_.unix_ms());
         p.device_name = "other-pc";
         return authentication::write_presence_proof(p);
       },
       401, "unauthorized"},
      {"flipped signature",
       [&] {
         auto p = host_.presence(clock_.unix_ms());
         p.signature_hex[0] = p.signature_hex[0] == '0' ? '1' : '0';
         return authentication::write_presence_proof(p);
       },
       401, "unauthorized"},
      {"key other than the first seen",
       [&] { return authentication::write_presence_proof(impostor.presence(clock_.unix_ms())); },
       403, "forbidden"},
      {"stale proof",
       [&] {
         return authentication::write_presence_proof(host_.presence(clock_.unix_ms() - 301'000));
       },
       401, "expired"},
      {"proof from the future",
       [&] {
         return authentication::write_presence_proof(host_.presence(clock_.unix_ms() + 301'000));
       },
       401, "expired"},
      {"upper-case signature",
       [&] {
         auto p = host_.presence(clock_.unix_ms());
         for (char& c : p.signature_hex)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return authentication::write_presence_proof(p);
       },
       400, "bad_request"},
      {"missing nonce", [&] { return std::string(R"({"displayId":"123456789"})"); }, 400,
       "bad_request"},
  };
  for (const char* path : {"/v1/signaling/inbox", "/v1/devices/presence"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      expect_error(call("POST", path, c.body()), c.status, c.word);
    }
    SCOPED_TRACE(path);
    const std::string replay =
        authentication::write_presence_proof(host_.presence(clock_.unix_ms()));
    EXPECT_EQ(call("POST", path, replay).status, 200);
    expect_error(call("POST", path, replay), 409, "reused");
  }

  // Decisions: only the device the request is addressed to, with its own key.
  auto [id, claim] = pending_request(host_);
  TestHost other(3);
  ASSERT_EQ(poll(other).status, 200);
  expect_error(decide(other, id, "accept"), 403, "forbidden");
  expect_error(decide(impostor, id, "accept"), 403, "forbidden");
  auto forged =
      authentication::signed_decision_to_value(host_.decision(id, "reject", clock_.unix_ms()));
  for (auto& m : forged->mutable_members())
    if (m.key == "decision")
      m.value = JsonValue::string("accept");  // signed "reject", sent "accept"
  auto sorted = core::write_json(*forged);
  expect_error(call("POST", "/v1/signaling/respond", sorted), 401, "unauthorized");
  EXPECT_EQ(text(json(status(id, claim)), "status"), "pending");
}

TEST_F(SignalServerService, ClaimSecretsAndTimeLimits) {
  auto [id, claim] = pending_request(host_);
  expect_error(status(id, std::string(64, 'f')), 403, "forbidden");
  expect_error(call("GET", "/v1/signaling/requests/" + id), 401, "auth_required");

  clock_.advance(std::chrono::seconds(61));
  EXPECT_EQ(text(json(status(id, claim)), "status"), "expired");
  EXPECT_EQ(json(poll(host_)).find("request")->kind(), JsonValue::Kind::Null);
  expect_error(decide(host_, id, "accept"), 410, "expired");

  clock_.advance(std::chrono::seconds(46));  // no poll since
  expect_error(create(host_.display_id()), 409, "offline");
  EXPECT_EQ(
      call("POST", "/v1/devices/lookup", R"({"displayId":")" + host_.display_id() + R"("})").body,
      R"({"found":true,"online":false})");

  auto [id2, claim2] = pending_request(host_);
  const std::string session_id = text(json(decide(host_, id2, "accept")), "sessionId");
  clock_.advance(std::chrono::hours(1));
  EXPECT_EQ(call("GET", "/v1/sessions/" + session_id).body,
            R"({"found":true,"session":{"open":false}})");
}

TEST_F(SignalServerService, OperatorLoginAndTokens) {
  auto login = [&](std::string_view password) {
    return call("POST", "/v1/auth/login",
                core::write_json(JsonValue::object()
                                     .set("password", JsonValue::string(password))
                                     .set("username", JsonValue::string("ayse"))));
  };
  const std::string token = text(json(login("correct horse")), "token");
  ASSERT_EQ(token.size(), 64u);

  ServiceOptions strict;
  strict.require_operator_login = true;
  reset(strict);
  ASSERT_EQ(poll(host_).status, 200);
  expect_error(create(host_.display_id()), 401, "auth_required");
  expect_error(create(host_.display_id(), "Bearer " + std::string(64, 'a')), 401, "invalid_token");
  expect_error(create(host_.display_id(), "Basic abc"), 401, "invalid_token");
  const std::string fresh = text(json(login("correct horse")), "token");
  EXPECT_EQ(create(host_.display_id(), "Bearer " + fresh).status, 200);

  for (int i = 0; i < 5; ++i) expect_error(login("wrong"), 401, "unauthorized");
  expect_error(login("correct horse"), 429, "locked");
  clock_.advance(std::chrono::minutes(10));
  EXPECT_EQ(login("correct horse").status, 200);
}

TEST_F(SignalServerService, PermissionUpdatesComeFromTheSessionsHost) {
  auto [id, claim] = pending_request(host_);
  const std::string session_id = text(json(decide(host_, id, "accept")), "sessionId");
  auto update = [&](const TestHost& h) {
    auto value = authentication::presence_proof_to_value(h.presence(clock_.unix_ms()));
    value->set("permissions", JsonValue::object().set("mouse", JsonValue::boolean(true)));
    return call("POST", "/v1/sessions/" + session_id + "/permissions", core::write_json(*value));
  };
  TestHost other(3);
  ASSERT_EQ(poll(other).status, 200);
  expect_error(update(other), 403, "forbidden");
  EXPECT_EQ(
      update(host_).body,
      R"({"permissions":{"screen":false,"mouse":true,"keyboard":false,"files":false,"clipboard":false,"chat":false,"admin":false}})");
}

TEST_F(SignalServerService, RoutingAndMalformedInput) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* word;
  } cases[] = {
      {"GET", "/v1/nothing", "", 404, "not_found"},
      {"GET", "/v1/signaling/inbox", "", 405, "method_not_allowed"},
      {"GET", "/v1/sessions/%zz", "", 400, "bad_request"},
      {"GET", "relative", "", 400, "bad_request"},
      {"POST", "/v1/signaling/inbox", "{", 400, "bad_request"},
      {"POST", "/v1/signaling/inbox", "[]", 400, "bad_request"},
      {"POST", "/v1/devices/lookup", R"({"displayId":1})", 400, "bad_request"},
      {"POST", "/v1/devices/lookup", R"({"displayId":"1","displayId":"2"})", 400, "bad_request"},
      {"POST", "/v1/auth/login", R"({"username":"ayse"})", 400, "bad_request"},
      {"POST", "/v1/signaling/requests",
       R"({"displayId":"123456789","viewerLabel":")" + std::string(300, 'x') + "\"}", 400,
       "bad_request"},
      {"POST", "/v1/sessions/redeem", R"({"requestId":"x","token":"t","viewerPublicHex":"zz"})",
       400, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 40));
    expect_error(call(c.method, c.target, c.body), c.status, c.word);
  }
}

}  // namespace
}  // namespace hv::signal_server
