/*
 * Exercises SignalService in memory, without sockets: a test builds an HttpCall, hands it to the
 * service and checks the JSON reply. The usual path is a signed presence poll, an operator's
 * request, the host's signed decision, the redeeming of the session token, and then calls on the
 * session with each party's ticket. The service shares a fake clock with the tests, so time limits
 * are reached by advancing it and nothing waits. A host has to poll before it can be asked for a
 * session or decide on one, and again once the clock has moved past its online time. Further
 * fixtures add the session channel routes or tell callers apart by source.
 */
#include "tools/signal-server/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "authentication/records.hpp"
#include "authentication/signed_text.hpp"
#include "core/json.hpp"
#include "testing/test_host.hpp"
#include "tools/signal-server/server.hpp"
#include "tools/signal-server/session_channel.hpp"
#include "tools/signal-server/tests/fake_peer.hpp"

namespace hv::signal_server {
namespace {

using core::JsonValue;
using testing::TestHost;

class SignalServerService : public ::testing::Test {
 protected:
  SignalServerService() { reset({}); }

  // Replaces the service while the clock and the random source carry on. The operator account is
  // set here whatever options come in, so logins work after any reset, but tokens and devices
  // belong to the old service: hosts must poll again.
  void reset(ServiceOptions options) {
    options.users = {{"ayse", "correct horse"}};
    service_ = std::make_unique<SignalService>(options, clock_, random_);
  }

  // The body comes before the authorization here, while HttpCall takes the authorization first, so
  // the arguments change places. The authorization is the whole header value, scheme included.
  // Callers that leave the source empty count as one and the same caller.
  HttpReply call(std::string method, std::string target, std::string body = {},
                 std::string auth = {}, std::string source = {}) {
    return service_->handle(HttpCall{std::move(method), std::move(target), std::move(auth),
                                     std::move(body), std::move(source)});
  }
  static JsonValue json(const HttpReply& r) {
    auto v = core::parse_json(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : JsonValue();
  }
  // Returns a marker of 8 characters for a missing or non-text member, so a comparison fails with
  // a readable message and a size check for 36 or 64 cannot pass by accident.
  static std::string text(const JsonValue& v, std::string_view key) {
    const JsonValue* m = v.find(key);
    return m && m->is_string() ? m->text() : std::string("<absent>");
  }
  static void expect_error(const HttpReply& r, int status, std::string_view word) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(text(json(r), "code"), word);
  }

  // Signs a new proof at the fake clock's present time. Two polls at the same instant still
  // differ, which matters because a proof used before is refused after one resend.
  HttpReply poll(const TestHost& host) {
    return call("POST", "/v1/signaling/inbox",
                authentication::write_presence_proof(host.presence(clock_.unix_ms())));
  }
  // The label contains a letter outside ASCII, so the lifecycle test also shows that such text
  // reaches the host unchanged.
  HttpReply create(std::string_view display_id, std::string auth = {}) {
    return call("POST", "/v1/signaling/requests",
                core::write_json(JsonValue::object()
                                     .set("displayId", JsonValue::string(display_id))
                                     .set("viewerLabel", JsonValue::string("Operatör"))),
                std::move(auth));
  }
  // Signs a decision for the present time. Only an accept carries permissions: it grants screen
  // and chat, and the service has to report the ones left out as false.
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
    // The poll must come first, because a request to a host that is not online is refused. The
    // caller must have no undecided request for this host, or the creation is answered as busy and
    // both strings become the absent marker.
    EXPECT_EQ(poll(host).status, 200);
    auto created = json(create(host.display_id()));
    return {text(created, "requestId"), text(created, "claimSecret")};
  }

  // The clock and the random source are declared before the service that works with them, so they
  // are built earlier and destroyed later.
  core::FakeClock clock_;
  // A fixed seed gives the same identifiers and secrets on each run.
  core::SeededRandom random_{42};
  std::unique_ptr<SignalService> service_;
  TestHost host_{1};
};

TEST_F(SignalServerService, RequestLifecycleFromPresenceToEnd) {
  // Before its first poll the device is unknown to the service, and the reply leaves out the
  // public key instead of sending an empty one.
  ASSERT_EQ(
      call("POST", "/v1/devices/lookup", R"({"displayId":")" + host_.display_id() + R"("})").body,
      R"({"found":false,"online":false})");
  auto [id, claim] = pending_request(host_);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(claim.size(), 64u);
  EXPECT_EQ(
      call("POST", "/v1/devices/lookup", R"({"displayId":")" + host_.display_id() + R"("})").body,
      R"({"found":true,"online":true,"publicKeyHex":")" + host_.identity().public_key_hex() +
          R"("})");
  EXPECT_EQ(text(json(status(id, claim)), "status"), "pending");
  // The first request is still undecided and comes from the same caller, so a second one for this
  // host is refused.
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
  // A decided request leaves the inbox at once. The member is still present with the value null,
  // so find() returns a value here and not a null pointer.
  EXPECT_EQ(json(poll(host_)).find("request")->kind(), JsonValue::Kind::Null);
  // The decision is freshly signed, so it is the request that is used up, not the proof.
  expect_error(decide(host_, id, "accept"), 409, "reused");

  auto st = json(status(id, claim));
  EXPECT_EQ(text(st, "status"), "accepted");
  // The operator collects the session token through the status call, in the time between the
  // host's accept and the redeeming.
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
  // A wrong token must not spend the right one: the next call redeems it successfully.
  expect_error(redeem(std::string(64, '0')), 401, "invalid_token");
  auto redeemed = json(redeem(token));
  EXPECT_EQ(text(*redeemed.find("session"), "sessionId"), session_id);
  EXPECT_EQ(text(redeemed, "relayTicket").size(), 64u);
  EXPECT_NE(text(redeemed, "relayTicket"), ticket) << "each party has its own relay ticket";
  expect_error(redeem(token), 409, "reused");
  // Redeeming takes the token out of the status reply and moves the status from accepted to
  // session, so the token cannot be collected again.
  EXPECT_EQ(json(status(id, claim)).find("sessionToken"), nullptr);
  EXPECT_EQ(text(json(status(id, claim)), "status"), "session");

  EXPECT_EQ(call("GET", "/v1/sessions/" + session_id).body,
            R"({"found":true,"session":{"open":true}})");
  // A session is ended with a relay ticket in the body, not in the authorization header. A wrong
  // ticket changes nothing, as the host's ticket still ends the session below.
  expect_error(call("POST", "/v1/sessions/" + session_id + "/end", R"({"relayTicket":"x"})"), 403,
               "forbidden");
  EXPECT_EQ(
      call("POST", "/v1/sessions/" + session_id + "/end", R"({"relayTicket":")" + ticket + R"("})")
          .status,
      200);
  EXPECT_EQ(call("GET", "/v1/sessions/" + session_id).body,
            R"({"found":true,"session":{"open":false}})");
  // The request outlives the session's end for a while, so the operator can still read how it
  // finished.
  EXPECT_EQ(text(json(status(id, claim)), "status"), "disconnected");
}

TEST_F(SignalServerService, RejectBusyAndDisconnectDecisions) {
  // A host in another session declines with "busy": the operator reads that word.
  for (const auto& [word, status_word] : {std::pair{"reject", "rejected"}, {"busy", "busy"}}) {
    // Both passes use one host: the decision in the first frees it, so the second can create
    // another request. Each decision is final, whichever word it carried.
    SCOPED_TRACE(word);
    auto [id, claim] = pending_request(host_);
    EXPECT_EQ(decide(host_, id, word).body, "{}");
    EXPECT_EQ(text(json(status(id, claim)), "status"), status_word);
    expect_error(decide(host_, id, "accept"), 409, "reused");
  }

  auto [id2, claim2] = pending_request(host_);
  const std::string session_id = text(json(decide(host_, id2, "accept")), "sessionId");
  // A disconnect is the decision that may still follow an accept on the same request. It closes
  // the session, where a second accept would be refused as reused.
  EXPECT_EQ(decide(host_, id2, "disconnect").body, "{}");
  EXPECT_EQ(text(json(status(id2, claim2)), "status"), "disconnected");
  EXPECT_EQ(call("GET", "/v1/sessions/" + session_id).body,
            R"({"found":true,"session":{"open":false}})");
}

TEST_F(SignalServerService, UnknownRequestsAndSessionsAreNotFound) {
  // An ID that has the right form but belongs to nothing. Status reads answer found as false,
  // while calls that would change something answer 404.
  const std::string unknown = "0b4f2a6e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(status(unknown, std::string(64, 'a')).body, R"({"found":false})");
  EXPECT_EQ(call("GET", "/v1/sessions/" + unknown).body, R"({"found":false})");
  expect_error(call("POST", "/v1/sessions/" + unknown + "/end", R"({"relayTicket":"x"})"), 404,
               "not_found");
  // The call carries no ticket, and still the answer is 404: the session is looked up before the
  // ticket is asked for.
  expect_error(call("POST", "/v1/sessions/" + unknown + "/events", R"({"action":"a","detail":""})"),
               404, "not_found");
  expect_error(call("POST", "/v1/sessions/redeem",
                    R"({"requestId":")" + unknown + R"(","token":"t","viewerPublicHex":")" +
                        std::string(64, 'a') + R"("})"),
               404, "not_found");
  expect_error(create("123456789"), 404, "not_found");
  // The signature is valid, but host_ has not polled yet, so the service has no device to match it
  // with and refuses before it reports on the request.
  expect_error(decide(host_, unknown, "accept"), 403,
               "forbidden");  // the device never proved itself
}

TEST_F(SignalServerService, SignedProofsAreChecked) {
  // The poll of the real host records its key first, so the impostor below is measured against a
  // known key.
  TestHost impostor(2, host_.display_id());  // same display ID, another key
  ASSERT_EQ(poll(host_).status, 200);
  struct Case {
    const char* name;
    // The body is a function because the table runs once for each of two routes: a proof built
    // when its row runs is fresh, so the row's own fault decides the answer and not an earlier
    // use.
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
         // Swapping the first digit for another valid hex digit keeps the proof well formed, so
         // the refusal comes from the signature check, 401, and not from the form check, 400.
         p.signature_hex[0] = p.signature_hex[0] == '0' ? '1' : '0';
         return authentication::write_presence_proof(p);
       },
       401, "unauthorized"},
      {"key other than the first seen",
       [&] { return authentication::write_presence_proof(impostor.presence(clock_.unix_ms())); },
       403, "forbidden"},
      {"stale proof",
       [&] {
         // 301,000 ms is one second more than five minutes. The same distance is tried ahead of
         // the clock below, since the time limit holds in both directions.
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
         // Only the letters change, and the value stays the same number in hex. It is refused as
         // malformed, so a signature has one accepted spelling.
         for (char& c : p.signature_hex)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return authentication::write_presence_proof(p);
       },
       400, "bad_request"},
      {"missing nonce", [&] { return std::string(R"({"displayId":"123456789"})"); }, 400,
       "bad_request"},
      {"display ID not derived from the key",
       [&] {
         // No device has used this display ID, so the refusal comes from the ID not matching the
         // key and not from an earlier owner.
         return authentication::write_presence_proof(
             TestHost(4, "123456789").presence(clock_.unix_ms()));
       },
       403, "forbidden"},
  };
  for (const char* path : {"/v1/signaling/inbox", "/v1/devices/presence"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      expect_error(call("POST", path, c.body()), c.status, c.word);
    }
    SCOPED_TRACE(path);
    // One proof is sent repeatedly: the inbox answers 200, 200, 409 and the presence route 200,
    // 409. The string is built once, because another call to presence() would give a different
    // proof.
    const std::string replay =
        authentication::write_presence_proof(host_.presence(clock_.unix_ms()));
    EXPECT_EQ(call("POST", path, replay).status, 200);
    // An inbox poll is resent once unchanged after a lost reply; any other reuse is refused.
    if (std::string_view(path) == "/v1/signaling/inbox") {
      EXPECT_EQ(call("POST", path, replay).status, 200);
    }
    expect_error(call("POST", path, replay), 409, "reused");
  }

  // Decisions: only the device the request is addressed to, with its own key.
  auto [id, claim] = pending_request(host_);
  // A device that is online and signs with its own key, but is not the one the request is
  // addressed to. It polls first, so that being unknown cannot be the reason for the refusal.
  TestHost other(3);
  ASSERT_EQ(poll(other).status, 200);
  expect_error(decide(other, id, "accept"), 403, "forbidden");
  expect_error(decide(impostor, id, "accept"), 403, "forbidden");
  // Signs a reject and then changes the word in the finished value. The signature stays that of
  // the reject, so the service must find the mismatch.
  auto forged =
      authentication::signed_decision_to_value(host_.decision(id, "reject", clock_.unix_ms()));
  for (auto& m : forged->mutable_members())
    if (m.key == "decision")
      m.value = JsonValue::string("accept");  // signed "reject", sent "accept"
  auto sorted = core::write_json(*forged);
  expect_error(call("POST", "/v1/signaling/respond", sorted), 401, "unauthorized");
  // None of the refused decisions above may have moved the request.
  EXPECT_EQ(text(json(status(id, claim)), "status"), "pending");
}

TEST_F(SignalServerService, ClaimSecretsAndTimeLimits) {
  auto [id, claim] = pending_request(host_);
  // A wrong claim secret is refused as forbidden, a missing one as a lack of authorization;
  // clients can tell the two cases apart.
  expect_error(status(id, std::string(64, 'f')), 403, "forbidden");
  expect_error(call("GET", "/v1/signaling/requests/" + id), 401, "auth_required");

  // 61 seconds outlast the time a request stays open. Status, inbox and decision must agree on it:
  // expired, empty and 410.
  clock_.advance(std::chrono::seconds(61));
  EXPECT_EQ(text(json(status(id, claim)), "status"), "expired");
  EXPECT_EQ(json(poll(host_)).find("request")->kind(), JsonValue::Kind::Null);
  expect_error(decide(host_, id, "accept"), 410, "expired");

  // The last poll was after the first jump, so the host has now been silent for 46 seconds. It
  // counts as offline but is still known: a request gets 409 and not 404, and the look-up still
  // gives the key.
  clock_.advance(std::chrono::seconds(46));  // no poll since
  expect_error(create(host_.display_id()), 409, "offline");
  EXPECT_EQ(
      call("POST", "/v1/devices/lookup", R"({"displayId":")" + host_.display_id() + R"("})").body,
      R"({"found":true,"online":false,"publicKeyHex":")" + host_.identity().public_key_hex() +
          R"("})");

  // The helper polls again, which is enough to bring the host back online.
  auto [id2, claim2] = pending_request(host_);
  const std::string session_id = text(json(decide(host_, id2, "accept")), "sessionId");
  // Nobody ends this session; the hour alone does. It is still reported as found, now closed.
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

  // Requiring a login means a new service, so the token from above is of no use here and a fresh
  // one is fetched further down.
  ServiceOptions strict;
  strict.require_operator_login = true;
  reset(strict);
  ASSERT_EQ(poll(host_).status, 200);
  expect_error(create(host_.display_id()), 401, "auth_required");
  // The made-up token has the length of a real one, so it fails because it was not issued. An
  // unsupported scheme gets the same word, whereas a missing header asks for a login.
  expect_error(create(host_.display_id(), "Bearer " + std::string(64, 'a')), 401, "invalid_token");
  expect_error(create(host_.display_id(), "Basic abc"), 401, "invalid_token");
  const std::string fresh = text(json(login("correct horse")), "token");
  EXPECT_EQ(create(host_.display_id(), "Bearer " + fresh).status, 200);

  // Five failures in a row start a wait, and during it even the right password is refused. The ten
  // minutes below are well past that wait.
  for (int i = 0; i < 5; ++i) expect_error(login("wrong"), 401, "unauthorized");
  expect_error(login("correct horse"), 429, "locked");
  clock_.advance(std::chrono::minutes(10));
  EXPECT_EQ(login("correct horse").status, 200);
}

TEST_F(SignalServerService, PermissionUpdatesComeFromTheSessionsHost) {
  auto [id, claim] = pending_request(host_);
  auto accepted = json(decide(host_, id, "accept"));
  const std::string session_id = text(accepted, "sessionId");
  const std::string host_ticket = "Bearer " + text(accepted, "relayTicket");
  // An update needs two things at once: a proof signed by the device in the body and the host's
  // relay ticket in the header. Each refused call below gets one of the two wrong.
  auto update = [&](const TestHost& h, std::string auth) {
    auto value = authentication::presence_proof_to_value(h.presence(clock_.unix_ms()));
    value->set("permissions", JsonValue::object().set("mouse", JsonValue::boolean(true)));
    return call("POST", "/v1/sessions/" + session_id + "/permissions", core::write_json(*value),
                std::move(auth));
  };
  TestHost other(3);
  ASSERT_EQ(poll(other).status, 200);
  expect_error(update(other, host_ticket), 403, "forbidden");
  // The proof is good but the ticket is missing, which gives 401; a ticket of the right length
  // that belongs to nobody gives 403.
  expect_error(update(host_, ""), 401, "auth_required");
  expect_error(update(host_, "Bearer " + std::string(64, 'a')), 403, "forbidden");
  // An update replaces the whole set and is not merged: the accept granted screen and chat, the
  // update names only the mouse, so screen and chat are now false.
  EXPECT_EQ(
      update(host_, host_ticket).body,
      R"({"permissions":{"screen":false,"mouse":true,"keyboard":false,"files":false,"clipboard":false,"chat":false,"admin":false}})");
}

// The operator device's proof on its request reaches the host as it was sent; the host
// checks it.
TEST_F(SignalServerService, AnOperatorsProofReachesTheHostAsSent) {
  ASSERT_EQ(poll(host_).status, 200);
  // The operator's device has not polled and is unknown to the service, and the request is
  // accepted all the same: its proof is carried, not tied to a registered device.
  TestHost operator_device(5);
  const auto proof = authentication::sign_operator_request(
      operator_device.identity(), host_.display_id(), clock_.unix_ms(), random_);
  auto created = call(
      "POST", "/v1/signaling/requests",
      core::write_json(JsonValue::object()
                           .set("displayId", JsonValue::string(host_.display_id()))
                           .set("operatorProof", *authentication::operator_proof_to_value(proof))
                           .set("viewerLabel", JsonValue::string("op"))));
  ASSERT_EQ(created.status, 200) << created.body;
  auto inbox = json(poll(host_));
  // A missing request gives null here, so the assertion below fails cleanly instead of following a
  // null pointer.
  const JsonValue* sent =
      inbox.find("request") ? inbox.find("request")->find("operatorProof") : nullptr;
  ASSERT_TRUE(sent);
  // Reading the value back into a proof and comparing the whole of it shows that no member was
  // dropped or rewritten on the way.
  authentication::OperatorProof passed;
  ASSERT_TRUE(authentication::read_json(*sent, passed));
  EXPECT_EQ(passed, proof);
}

TEST_F(SignalServerService, RoutingAndMalformedInput) {
  // An unknown path is 404, while a known path with the wrong method is 405. The rest is refused
  // as a bad request: a broken escape in the path, a body that is not a JSON object, a member that
  // is missing, repeated or of the wrong type, and text that is too long or is no proper hex.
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
      {"POST", "/v1/signaling/requests",
       R"({"displayId":"123456789","viewerLabel":"op","operatorProof":{"publicKeyHex":"ab",)"
       R"("timestampUnixMs":1,"nonceHex":"ab","signatureHex":"ab"}})",
       400, "bad_request"},
  };
  for (const auto& c : cases) {
    // The body is cut to 40 characters so that the long label does not fill the trace; shorter
    // bodies are taken whole.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 40));
    expect_error(call(c.method, c.target, c.body), c.status, c.word);
  }
}

}  // namespace
}  // namespace hv::signal_server

namespace hv::signal_server {
namespace {

TEST_F(SignalServerService, DisplayIdsBelongToTheirKeysAndReadAsTyped) {
  // A stranger's key cannot take a display ID first: the real device still gets in.
  TestHost squatter(7, host_.display_id());
  // This comes before host_ has polled for the first time. The refusal therefore cannot rest on an
  // earlier owner of the ID, only on the ID not belonging to the squatter's key.
  expect_error(call("POST", "/v1/devices/presence",
                    authentication::write_presence_proof(squatter.presence(clock_.unix_ms()))),
               403, "forbidden");
  ASSERT_EQ(poll(host_).status, 200);

  const std::string id = host_.display_id();
  // Splits the nine digits into groups of three, so 123456789 is typed as 123 456 789.
  const std::string spaced = id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6);
  struct Case {
    // Spaces inside and around the ID are ignored, but digits are not repaired: an ID one digit
    // short or with another first digit finds nothing. Look-up and request must read the typed
    // text alike, so each form goes through both.
    std::string typed;
    bool found;
  } cases[] = {{id, true},
               {spaced, true},
               {" " + spaced + " ", true},
               {id.substr(1), false},
               {"0" + id.substr(1), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("typed as '" + c.typed + "'");
    const auto looked_up = json(
        call("POST", "/v1/devices/lookup",
             core::write_json(JsonValue::object().set("displayId", JsonValue::string(c.typed)))));
    EXPECT_EQ(looked_up.find("found")->as_bool(), c.found);
    auto created = create(c.typed);
    if (c.found) {
      EXPECT_EQ(created.status, 200) << created.body;
      // The next typed form finds the host busy with this request, not another device.
      ASSERT_EQ(decide(host_, text(json(created), "requestId"), "reject").status, 200);
    } else {
      expect_error(created, 404, "not_found");
    }
  }
}

// A device that quits says so with a notice signed by its key: a look-up finds it offline
// at once. Nobody else can say it for the device, no notice counts twice, and the device's
// next presence or inbox poll brings it back.
TEST_F(SignalServerService, AnOfflineNoticeTakesOnlyItsOwnDeviceOffline) {
  const auto online = [&] {
    const auto looked_up = json(call("POST", "/v1/devices/lookup",
                                     core::write_json(JsonValue::object().set(
                                         "displayId", JsonValue::string(host_.display_id())))));
    return looked_up.find("online")->as_bool();
  };
  const auto send = [&](const authentication::OfflineNotice& n) {
    return call("POST", "/v1/devices/offline",
                core::write_json(*authentication::offline_notice_to_value(n)));
  };
  // A notice for a device the service has not met is refused, and it does not register the device
  // either: the poll below is what makes it known.
  expect_error(send(host_.offline(clock_.unix_ms())), 403, "forbidden");  // never present
  ASSERT_EQ(poll(host_).status, 200);
  ASSERT_TRUE(online());

  TestHost impostor(2, host_.display_id());
  struct Case {
    const char* name;
    // Built when its row runs, so the signature's time is taken from the clock at that moment.
    std::function<authentication::OfflineNotice()> notice;
    int status;
    const char* word;
  };
  const Case cases[] = {
      {"another key for the display ID", [&] { return impostor.offline(clock_.unix_ms()); }, 403,
       "forbidden"},
      {"a presence signature",
       [&] {
         // Time, nonce and signature all come from one valid presence proof. Only the kind of text
         // that was signed differs, so a captured presence proof cannot be turned into an offline
         // notice.
         const auto p = host_.presence(clock_.unix_ms());
         auto n = host_.offline(p.timestamp_unix_ms);
         n.nonce_hex = p.nonce_hex;
         n.signature_hex = p.signature_hex;
         return n;
       },
       401, "unauthorized"},
      {"another time than signed",
       [&] {
         auto n = host_.offline(clock_.unix_ms());
         // A shift of a single millisecond is enough, because the time is part of the signed text.
         n.timestamp_unix_ms += 1;
         return n;
       },
       401, "unauthorized"},
      {"stale notice", [&] { return host_.offline(clock_.unix_ms() - 301'000); }, 401, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(send(c.notice()), c.status, c.word);
    // A refusal has to leave the device online, so this is checked after each row and not just at
    // the end.
    EXPECT_TRUE(online());
  }

  const auto notice = host_.offline(clock_.unix_ms());
  ASSERT_EQ(send(notice).status, 200);
  EXPECT_FALSE(online());
  ASSERT_EQ(poll(host_).status, 200);
  EXPECT_TRUE(online());
  // The poll above brought the device back. Sending the old notice again must not take it down a
  // second time, although its time is still within the limit.
  expect_error(send(notice), 409, "reused");
  EXPECT_TRUE(online());
  ASSERT_EQ(send(host_.offline(clock_.unix_ms())).status, 200);
  ASSERT_EQ(call("POST", "/v1/devices/presence",
                 core::write_json(
                     *authentication::presence_proof_to_value(host_.presence(clock_.unix_ms()))))
                .status,
            200);
  EXPECT_TRUE(online());
}

// A session between host_ and an operator, with the channel routes in place.
class SignalServerSessionAccess : public SignalServerService {
 protected:
  // The routes are registered with the service that the base constructor built. A reset()
  // afterwards would replace that service and leave it without them, so tests on this fixture keep
  // the one they start with.
  SignalServerSessionAccess() {
    channels_.register_routes();
    service_->on_session_closed([this](const std::string& id) { closed_.push_back(id); });
    open_session();
  }

  // A new accepted and redeemed session; returns its request id.
  std::string open_session() {
    // Overwrites the session ID and both authorization values, so path() and the calls that follow
    // address the newest session. Earlier sessions stay open, but their tickets are no longer at
    // hand.
    auto [id, claim] = pending_request(host_);
    auto accepted = json(decide(host_, id, "accept"));
    session_id_ = text(accepted, "sessionId");
    host_auth_ = "Bearer " + text(accepted, "relayTicket");
    // The token has to be read after the accept and before the redeeming, the only stage at which
    // the status reply contains it.
    const std::string token = text(json(status(id, claim)), "sessionToken");
    auto redeemed = json(call(
        "POST", "/v1/sessions/redeem",
        core::write_json(JsonValue::object()
                             .set("requestId", JsonValue::string(id))
                             .set("token", JsonValue::string(token))
                             .set("viewerPublicHex", JsonValue::string(std::string(64, 'b'))))));
    viewer_auth_ = "Bearer " + text(redeemed, "relayTicket");
    return id;
  }

  // The fill character sets the ciphertext, so two envelopes can have the same number and
  // direction and still differ. The nonce is the same in all of them.
  std::string envelope(std::string_view direction, std::uint64_t seq, char fill) const {
    return core::write_json(JsonValue::object()
                                .set("direction", JsonValue::string(direction))
                                .set("seq", JsonValue::number(seq))
                                .set("nonceHex", JsonValue::string(std::string(24, '0')))
                                .set("ciphertextHex", JsonValue::string(std::string(64, fill))));
  }
  // Signed with the host's key for the current session. A test that needs the same offer twice has
  // to keep the returned text.
  std::string offer() {
    return authentication::write_handshake_offer(*authentication::build_handshake_offer(
        session_id_, std::string(64, 'e'), host_.identity(), clock_.unix_ms(), random_));
  }
  std::string path(std::string_view tail) const {
    return "/v1/sessions/" + session_id_ + std::string(tail);
  }

  SessionChannelStore channels_{*service_, clock_};
  std::vector<std::string> closed_;
  std::string session_id_, host_auth_, viewer_auth_;
};

TEST_F(SignalServerSessionAccess, SessionCallsComeOnlyFromTheirParties) {
  const std::string stranger = "Bearer " + std::string(64, 'a');
  // Kept in a variable, because the row that sends the offer again needs exactly the bytes that
  // were accepted before.
  const std::string signed_offer = offer();
  // The rows run in order and build on each other. In envelopes the direction client is the host's
  // and viewer the operator's. Number 1 is stored with a, its identical resend is accepted, and
  // the same number with b is a duplicate. Number 1 from the operator is accepted too, as each
  // direction counts by itself.
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string auth;
    int status;
    const char* word;  // nullptr: a success
  } cases[] = {
      {"envelope without a ticket", path("/envelopes"), envelope("client", 1, 'a'), "", 401,
       "auth_required"},
      {"envelope with a stranger's ticket", path("/envelopes"), envelope("client", 1, 'a'),
       stranger, 403, "forbidden"},
      {"host envelope with the operator's ticket", path("/envelopes"), envelope("client", 1, 'a'),
       viewer_auth_, 403, "forbidden"},
      {"host envelope", path("/envelopes"), envelope("client", 1, 'a'), host_auth_, 200, nullptr},
      {"identical resend", path("/envelopes"), envelope("client", 1, 'a'), host_auth_, 200,
       nullptr},
      {"another envelope under a stored number", path("/envelopes"), envelope("client", 1, 'b'),
       host_auth_, 409, "duplicate"},
      {"operator envelope with the host's ticket", path("/envelopes"), envelope("viewer", 1, 'a'),
       host_auth_, 403, "forbidden"},
      {"operator envelope", path("/envelopes"), envelope("viewer", 1, 'a'), viewer_auth_, 200,
       nullptr},
      {"offer without a ticket", path("/handshake"), signed_offer, "", 401, "auth_required"},
      {"offer with the operator's ticket", path("/handshake"), signed_offer, viewer_auth_, 403,
       "forbidden"},
      {"offer", path("/handshake"), signed_offer, host_auth_, 200, nullptr},
      {"the same offer again", path("/handshake"), signed_offer, host_auth_, 409, "reused"},
      {"event from a stranger", path("/events"), R"({"action":"a","detail":""})", stranger, 403,
       "forbidden"},
      {"event without a ticket", path("/events"), R"({"action":"a","detail":""})", "", 401,
       "auth_required"},
      {"event from the operator", path("/events"), R"({"action":"a","detail":""})", viewer_auth_,
       200, nullptr},
      {"event from the host", path("/events"), R"({"action":"a","detail":""})", host_auth_, 200,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call("POST", c.target, c.body, c.auth);
    if (c.word)
      expect_error(reply, c.status, c.word);
    else
      EXPECT_EQ(reply.status, c.status) << reply.body;
  }
  // Asking for what follows number 0 lists the host's envelopes from the start. There must be one,
  // which also shows that the accepted resend was not stored a second time.
  const auto listed =
      json(call("GET", path("/envelopes?direction=client&after=0"), {}, viewer_auth_));
  ASSERT_EQ(listed.find("envelopes")->items().size(), 1u);
  EXPECT_EQ(text(listed.find("envelopes")->items()[0], "ciphertextHex"), std::string(64, 'a'))
      << "the first copy stays";
}

// Reading the channel needs a party's ticket too: the offer and the keys only for either
// party, each direction's envelopes only for the party they are sent to.
TEST_F(SignalServerSessionAccess, ReadingTheChannelNeedsTheReadersTicket) {
  // An offer and an envelope in each direction are stored first, so a wrong answer would have
  // something to give away.
  ASSERT_EQ(call("POST", path("/handshake"), offer(), host_auth_).status, 200);
  ASSERT_EQ(call("POST", path("/envelopes"), envelope("client", 1, 'a'), host_auth_).status, 200);
  ASSERT_EQ(call("POST", path("/envelopes"), envelope("viewer", 1, 'b'), viewer_auth_).status, 200);
  const std::string stranger = "Bearer " + std::string(64, 'a');
  const std::string to_operator = path("/envelopes?direction=client&after=0");
  const std::string to_host = path("/envelopes?direction=viewer&after=0");
  struct Case {
    const char* name;
    std::string target;
    std::string auth;
    int status;
    const char* word;  // nullptr: a success
  } cases[] = {
      {"handshake without a ticket", path("/handshake"), "", 401, "auth_required"},
      {"handshake with a stranger's ticket", path("/handshake"), stranger, 403, "forbidden"},
      {"handshake for the host", path("/handshake"), host_auth_, 200, nullptr},
      {"handshake for the operator", path("/handshake"), viewer_auth_, 200, nullptr},
      {"envelopes without a ticket", to_operator, "", 401, "auth_required"},
      {"envelopes with a stranger's ticket", to_operator, stranger, 403, "forbidden"},
      {"the host's envelopes read by the host", to_operator, host_auth_, 403, "forbidden"},
      {"the host's envelopes read by the operator", to_operator, viewer_auth_, 200, nullptr},
      {"the operator's envelopes read by the operator", to_host, viewer_auth_, 403, "forbidden"},
      {"the operator's envelopes read by the host", to_host, host_auth_, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call("GET", c.target, {}, c.auth);
    if (c.word) {
      expect_error(reply, c.status, c.word);
      // The names of the nonce and ciphertext members end in this text, so finding it in a refusal
      // would mean that channel data came along.
      EXPECT_EQ(reply.body.find("Hex"), std::string::npos) << "nothing of the channel leaks";
    } else {
      EXPECT_EQ(reply.status, c.status) << reply.body;
    }
  }
}

// The state dump tells how each party of a session talks: the relay front end it is
// joined through, its joins, the data it sent through the relays, the envelopes it posted.
TEST_F(SignalServerSessionAccess, TheDumpShowsEachPartysTransport) {
  auto hub = std::make_shared<RelayHub>();
  // The hub asks for a ticket by session and role, and the answer is read from the service. An
  // unknown session gives nothing, so no ticket could match it.
  hub->set_ticket_source([this](const std::string& id, Role role) -> std::optional<std::string> {
    auto session = service_->session_view(id);
    if (!session) return std::nullopt;
    return role == Role::Client ? session->host_ticket : session->viewer_ticket;
  });
  const auto add = transport_in_dump(hub, channels_);
  // Each party's entry as "relay joins frames bytes envelopes".
  const auto parties = [&] {
    // The dump is wrapped in a reply so that json() can parse it. The extra function passed in is
    // what adds the transport part to each session.
    const auto state = json(HttpReply{200, service_->dump_state(add)});
    const JsonValue* transport = state.find("sessions")->find(session_id_)->find("transport");
    std::vector<std::string> out;
    for (const char* role : {"client", "viewer"}) {
      const JsonValue* p = transport ? transport->find(role) : nullptr;
      // Without a transport part the test gets a single telling line, which makes the comparison
      // fail instead of reading through a null pointer.
      if (!p) return std::vector<std::string>{"no transport"};
      const JsonValue* relay = p->find("relay");
      std::string line = relay && relay->is_string() ? relay->text() : "none";
      for (const char* key : {"relayJoins", "relayFrames", "relayBytes", "envelopes"})
        line += " " + p->find(key)->text();
      out.push_back(line);
    }
    return out;
  };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(parties(), (Lines{"none 0 0 0 0", "none 0 0 0 0"}));

  const auto host = std::make_shared<FakePeer>(RelayFront::WebSocket);
  const auto viewer = std::make_shared<FakePeer>(RelayFront::Tcp);
  // Dropping 7 characters removes the word Bearer and its space, since the hub takes the bare
  // ticket.
  ASSERT_EQ(hub->join({Role::Client, session_id_, host_auth_.substr(7)}, host).ack, AckStatus::Ok);
  ASSERT_EQ(hub->join({Role::Viewer, session_id_, viewer_auth_.substr(7)}, viewer).ack,
            AckStatus::Ok);
  const std::uint8_t payload[] = {1, 2, 3};
  // Forwarded twice below, so the host should show 2 frames and twice the encoded size, which is
  // more than the 3 payload bytes. The traffic is counted for the sender; the viewer stays at 0
  // frames.
  const Bytes frame = *relay::encode_data_frame(Role::Client, 1, payload);
  hub->forward(session_id_, Role::Client, frame, host);
  hub->forward(session_id_, Role::Client, frame, host);
  ASSERT_EQ(call("POST", path("/envelopes"), envelope("viewer", 1, 'a'), viewer_auth_).status, 200);
  const std::string bytes = std::to_string(2 * frame.size());
  EXPECT_EQ(parties(), (Lines{"ws 1 2 " + bytes + " 0", "tcp 1 0 0 1"}));

  // Leaving clears only the front end the party is joined through. Its joins, frames and bytes are
  // totals and must survive.
  hub->leave(session_id_, Role::Client, host.get());
  EXPECT_EQ(parties(), (Lines{"none 1 2 " + bytes + " 0", "tcp 1 0 0 1"}))
      << "a party that left is joined through nothing; what it did stays";
}

TEST_F(SignalServerSessionAccess, EndingDisconnectingOrRunningOutClosesTheSessionOnce) {
  struct Case {
    const char* name;
    // Closing is done by functions because they must use the session ID and ticket that
    // open_session() has just set, not those in place when the table was built.
    std::function<void(const std::string& request_id)> close;
  } cases[] = {
      {"ended with the operator's ticket",
       [&](const std::string&) {
         const std::string body = R"({"relayTicket":")" + viewer_auth_.substr(7) + R"("})";
         EXPECT_EQ(call("POST", path("/end"), body).status, 200);
         EXPECT_EQ(call("POST", path("/end"), body).status, 200);
       }},
      {"disconnected by the host",
       [&](const std::string& request_id) {
         EXPECT_EQ(decide(host_, request_id, "disconnect").status, 200);
       }},
      {"ran out", [&](const std::string&) { clock_.advance(std::chrono::hours(1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the new session opens, so the closings of the previous row do not count here.
    closed_.clear();
    const std::string request_id = open_session();
    c.close(request_id);
    // Moving the clock makes no call by itself, so a session that ran out can be noticed only when
    // the service is next used; this poll gives it the occasion.
    poll(host_);  // any later call
    // Counts this session's ID alone: in the last row the fixture's first session runs out as well
    // and is reported too. Ending a session twice with good tickets must still give one report.
    EXPECT_EQ(std::ranges::count(closed_, session_id_), 1) << "reported once";
    // The ticket and the envelope are both good, so 410 is due to the closed session alone.
    expect_error(call("POST", path("/envelopes"), envelope("client", 9, 'a'), host_auth_), 410,
                 "expired");
  }
}

}  // namespace
}  // namespace hv::signal_server

namespace hv::signal_server {
namespace {

TEST_F(SignalServerService, TablesStayBoundedAndRecover) {
  ServiceOptions small;
  // The table holds three devices, so the three throw-away keys below fill it.
  small.max_devices = 3;
  reset(small);
  // Throw-away keys fill the device table; once they are offline a real device still gets in.
  for (std::uint8_t seed = 20; seed < 23; ++seed) ASSERT_EQ(poll(TestHost(seed)).status, 200);
  expect_error(poll(host_), 429, "rate_limited");  // all three still online
  // After 46 seconds of silence the three count as offline, and only then may one of them be
  // dropped for a newcomer.
  clock_.advance(std::chrono::seconds(46));
  EXPECT_EQ(poll(host_).status, 200) << "the longest-silent offline device gave way";

  // Decided requests and closed sessions are let go shortly after, devices after an hour.
  auto [rejected, claim] = pending_request(host_);
  ASSERT_EQ(decide(host_, rejected, "reject").status, 200);
  EXPECT_EQ(text(json(status(rejected, claim)), "status"), "rejected");
  auto [accepted, claim2] = pending_request(host_);
  const std::string session_id = text(json(decide(host_, accepted, "accept")), "sessionId");
  ASSERT_EQ(decide(host_, accepted, "disconnect").status, 200);
  // One minute and a second is past the time for which finished requests and closed sessions are
  // kept, so both reads below now answer as if the IDs had never existed.
  clock_.advance(std::chrono::seconds(61));
  EXPECT_EQ(poll(host_).status, 200);
  EXPECT_EQ(status(rejected, claim).body, R"({"found":false})");
  EXPECT_EQ(call("GET", "/v1/sessions/" + session_id).body, R"({"found":false})");
  EXPECT_EQ(json(HttpReply{200, service_->dump_state()}).find("requests")->members().size(), 0u);
  clock_.advance(std::chrono::hours(1));
  EXPECT_EQ(poll(host_).status, 200);
  // The poll just before puts host_ in the table, so a count of 1 leaves no room for a throw-away
  // device. Those were last heard 46 + 61 + 3600 = 3707 seconds ago.
  EXPECT_EQ(json(HttpReply{200, service_->dump_state()}).find("devices")->members().size(), 1u)
      << "the silent throw-away keys went";
}

TEST_F(SignalServerService, EnvelopeStoreIsCappedByBytesPerSession) {
  // The third argument caps one session's envelopes. An envelope counts the length of its hex
  // text, 24 for the nonce and 76 for the ciphertext, so three make exactly 300 and a fourth would
  // need 400.
  SessionChannelStore channels(*service_, clock_, 300);
  channels.register_routes();
  auto [id, claim] = pending_request(host_);
  auto accepted = json(decide(host_, id, "accept"));
  const std::string path = "/v1/sessions/" + text(accepted, "sessionId") + "/envelopes";
  const std::string auth = "Bearer " + text(accepted, "relayTicket");
  auto post = [&](std::uint64_t seq) {
    return call(
        "POST", path,
        core::write_json(JsonValue::object()
                             .set("direction", JsonValue::string("client"))
                             .set("seq", JsonValue::number(seq))
                             .set("nonceHex", JsonValue::string(std::string(24, '0')))
                             .set("ciphertextHex", JsonValue::string(std::string(76, 'a')))),
        auth);
  };
  for (std::uint64_t seq = 1; seq <= 3; ++seq) EXPECT_EQ(post(seq).status, 200);  // 300 bytes
  expect_error(post(4), 429, "rate_limited");
}

// Caller limits, with callers told apart by the source the server hands in.
class SignalServerLimits : public SignalServerService {
 protected:
  // The name, the password and the source all vary, because failures are counted for a name from a
  // source and also for the source as a whole.
  HttpReply login(std::string_view source, std::string_view user, std::string_view password) {
    return call("POST", "/v1/auth/login",
                core::write_json(JsonValue::object()
                                     .set("password", JsonValue::string(password))
                                     .set("username", JsonValue::string(user))),
                {}, std::string(source));
  }
  HttpReply create_from(std::string_view source, std::string_view display_id,
                        std::string auth = {}) {
    return call("POST", "/v1/signaling/requests",
                core::write_json(JsonValue::object()
                                     .set("displayId", JsonValue::string(display_id))
                                     .set("viewerLabel", JsonValue::string("op"))),
                std::move(auth), std::string(source));
  }
  HttpReply poll_from(std::string_view source, const TestHost& host) {
    return call("POST", "/v1/signaling/inbox",
                authentication::write_presence_proof(host.presence(clock_.unix_ms())), {},
                std::string(source));
  }
  HttpReply presence_from(std::string_view source, const TestHost& host) {
    return call("POST", "/v1/devices/presence",
                authentication::write_presence_proof(host.presence(clock_.unix_ms())), {},
                std::string(source));
  }
  HttpReply lookup_from(std::string_view source) {
    return call("POST", "/v1/devices/lookup", R"({"displayId":")" + host_.display_id() + R"("})",
                {}, std::string(source));
  }
  // Reads a table's size as text, so callers compare it with a string and not with a number.
  std::string limit_size(std::string_view table) {
    const auto state = json(HttpReply{200, service_->dump_state()});
    return state.find("limits")->find(table)->text();
  }

  // One step of a walk: wait `advance_ms`, then make a call, and expect its answer.
  struct Step {
    // The waiting times add up, as each step starts from where the previous one left the clock.
    std::uint64_t advance_ms;
    std::string_view source;
    std::string_view user;
    std::string_view password;
    int status;
    std::string_view word;  // empty for 200
  };
  // The trace carries the step's index, because many steps share source and name and could not be
  // told apart by them.
  void walk_logins(std::span<const Step> steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " from " + std::string(s.source) + " as " +
                   std::string(s.user));
      clock_.advance(std::chrono::milliseconds(s.advance_ms));
      const auto reply = login(s.source, s.user, s.password);
      if (s.word.empty())
        EXPECT_EQ(reply.status, s.status) << reply.body;
      else
        expect_error(reply, s.status, s.word);
    }
  }

  static constexpr std::string_view kOwner = "198.51.100.7";
  static constexpr std::string_view kStranger = "203.0.113.9";
  static constexpr std::string_view kRight = "correct horse";
};

TEST_F(SignalServerLimits, LoginBacksOffPerNameAndSourceAndASuccessClearsIt) {
  std::vector<Step> steps;
  // Five failures at one instant; the fifth starts the first wait, so all five still get the
  // ordinary refusal.
  for (int i = 0; i < 5; ++i) steps.push_back({0, kStranger, "ayse", "guess", 401, "unauthorized"});
  // Each wait is tested one millisecond before its end and at its end: 999 + 1 = 1000 ms, then
  // 1999 + 1 = 2000, then 3999 + 1 = 4000. A try made during the wait neither counts as a failure
  // nor extends it, or the next one would come too early. The last two steps show the count back
  // at zero, as one more failure starts no wait.
  const Step rest[] = {
      {0, kStranger, "ayse", kRight, 429, "locked"},  // 1 s after the fifth failure
      {0, kOwner, "ayse", kRight, 200, {}},           // the owner elsewhere is not locked out
      {999, kStranger, "ayse", kRight, 429, "locked"},
      {1, kStranger, "ayse", "guess", 401, "unauthorized"},  // the sixth: now 2 s
      {1'999, kStranger, "ayse", kRight, 429, "locked"},
      {1, kStranger, "ayse", "guess", 401, "unauthorized"},  // the seventh: now 4 s
      {3'999, kStranger, "ayse", kRight, 429, "locked"},
      {1, kStranger, "ayse", kRight, 200, {}},  // a success clears the count
      {0, kStranger, "ayse", "guess", 401, "unauthorized"},
      {0, kStranger, "ayse", kRight, 200, {}},
  };
  steps.insert(steps.end(), std::begin(rest), std::end(rest));
  walk_logins(steps);
}

TEST_F(SignalServerLimits, SprayingNamesFromOneSourceIsThrottled) {
  std::vector<Step> steps;
  std::vector<std::string> names;
  // With twenty different names no single name comes near five failures, so the wait that follows
  // can only come from the count kept for the source.
  for (int i = 0; i < 20; ++i) names.push_back("user" + std::to_string(i));
  for (const auto& name : names)
    steps.push_back({0, kStranger, name, "guess", 401, "unauthorized"});
  // The twentieth failure starts a wait of 1 second and the next one of 2 seconds. The success
  // after that does not reset the source's count: the failure as x is answered normally, but it
  // starts a new wait, which y then meets. Ten minutes without a try clear it.
  const Step rest[] = {
      {0, kStranger, "ayse", kRight, 429, "locked"},  // the source waits, whatever the name
      {0, kStranger, "someone", "guess", 429, "locked"},
      {0, kOwner, "ayse", kRight, 200, {}},
      {1'000, kStranger, "someone", "guess", 401, "unauthorized"},  // one more try: now 2 s
      {1'999, kStranger, "ayse", kRight, 429, "locked"},
      {1, kStranger, "ayse", kRight, 200, {}},
      {0, kStranger, "x", "guess", 401, "unauthorized"},  // a success does not lift the budget
      {0, kStranger, "y", "guess", 429, "locked"},
      {600'000, kStranger, "y", "guess", 401, "unauthorized"},  // quiet failures are forgotten
  };
  steps.insert(steps.end(), std::begin(rest), std::end(rest));
  walk_logins(steps);
}

TEST_F(SignalServerLimits, PendingRequestsAreLimitedPerCallerNotPerHost) {
  std::vector<TestHost> hosts;
  // Six hosts: the table below uses the first five, and the sixth is kept for the check after the
  // requests have expired.
  for (std::uint8_t seed = 30; seed < 36; ++seed) {
    hosts.emplace_back(seed);
    ASSERT_EQ(poll(hosts.back()).status, 200);
  }
  const std::string token = text(json(login(kOwner, "ayse", kRight)), "token");
  const std::string operator_auth = "Bearer " + token;
  // The stranger's source reaches hosts 0 to 3, which makes four undecided requests, so its fifth,
  // for host 4, is refused. A logged-in operator is counted by account and not by source: asking
  // host 0 from one source makes the same request from the other source busy.
  const struct Case {
    std::string_view source;
    std::size_t host;
    bool logged_in;
    int status;
    std::string_view word;
  } cases[] = {
      {kStranger, 0, false, 200, {}},
      {kStranger, 0, false, 409, "busy"},  // one undecided request per caller and host
      {kOwner, 0, false, 200, {}},         // the host stays free for other callers
      {kStranger, 0, true, 200, {}},       // and for a logged-in operator from anywhere
      {kOwner, 0, true, 409, "busy"},
      {kStranger, 1, false, 200, {}},
      {kStranger, 2, false, 200, {}},
      {kStranger, 3, false, 200, {}},
      {kStranger, 4, false, 429, "rate_limited"},  // four undecided at once from one source
      {kOwner, 4, false, 200, {}},
      {kStranger, 4, true, 200, {}},  // the operator's requests count apart
  };
  std::string first_request;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    const auto reply =
        create_from(c.source, hosts[c.host].display_id(), c.logged_in ? operator_auth : "");
    if (c.word.empty())
      EXPECT_EQ(reply.status, c.status) << reply.body;
    else
      expect_error(reply, c.status, c.word);
    // The first row's request is the stranger's for host 0; it is needed below to check the order
    // and to free a slot.
    if (i == 0) first_request = text(json(reply), "requestId");
  }
  // The host sees the requests in order; once it decides the stranger's, the slot is free.
  const auto inbox = json(poll(hosts[0]));
  EXPECT_EQ(text(*inbox.find("request"), "requestId"), first_request);
  // The rejection brings the stranger from four undecided requests down to three, so host 4,
  // refused in the table, can now be asked.
  ASSERT_EQ(decide(hosts[0], first_request, "reject").status, 200);
  EXPECT_EQ(create_from(kStranger, hosts[4].display_id()).status, 200);
  // Expired requests free their slots too.
  clock_.advance(std::chrono::seconds(61));
  // After 61 seconds without a poll the host would be offline, and the request would fail for that
  // reason, so it polls first.
  ASSERT_EQ(poll(hosts[5]).status, 200);
  EXPECT_EQ(create_from(kStranger, hosts[5].display_id()).status, 200);
}

TEST_F(SignalServerLimits, LookupsAreRateLimitedPerSourceAndRecover) {
  // Of 25 calls the burst answers 20. After 99 ms only 0.99 of a token is back, so nothing is
  // answered; 1 ms later there is one for two calls. The refused calls cost nothing, or that token
  // would be missing. Ten seconds would bring 100 tokens, but the bucket holds no more than 20.
  const struct Case {
    std::uint64_t advance_ms;
    std::string_view source;
    int calls;
    int answered;
  } cases[] = {
      {0, kStranger, 25, 20},                             // a burst of 20
      {0, kOwner, 5, 5},                                  // another source has its own bucket
      {99, kStranger, 1, 0},       {1, kStranger, 2, 1},  // 10 a second
      {10'000, kStranger, 25, 20},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    clock_.advance(std::chrono::milliseconds(c.advance_ms));
    int answered = 0;
    for (int n = 0; n < c.calls; ++n) {
      const auto reply = lookup_from(c.source);
      if (reply.status == 200)
        ++answered;
      else
        expect_error(reply, 429, "rate_limited");
    }
    EXPECT_EQ(answered, c.answered);
  }
}

// A flood of throw-away device keys from one source: past its share the source is
// refused, while a new device from another source still gets in; the source's slots
// come back when its devices are forgotten.
TEST_F(SignalServerLimits, DevicesRegisteredPerSourceAreCapped) {
  ServiceOptions small;
  small.max_devices_per_source = 3;
  reset(small);
  for (std::uint8_t seed = 40; seed < 43; ++seed)
    ASSERT_EQ(poll_from(kStranger, TestHost(seed)).status, 200);
  // The inbox and the presence route can both register a device, so a new key is tried on each and
  // must meet the same limit.
  expect_error(poll_from(kStranger, TestHost(43)), 429, "source_device_limit");
  expect_error(presence_from(kStranger, TestHost(44)), 429, "source_device_limit");
  EXPECT_EQ(poll_from(kOwner, host_).status, 200) << "another source is served meanwhile";
  // Built again from the same seed, the device has the same key and counts as the one already
  // registered.
  EXPECT_EQ(poll_from(kStranger, TestHost(40)).status, 200) << "known devices go on";
  EXPECT_EQ(poll_from(kOwner, TestHost(41)).status, 200) << "from anywhere";
  // One second past the hour for which silent devices are kept; the key refused above can then
  // take a free slot.
  clock_.advance(std::chrono::hours(1) + std::chrono::seconds(1));
  EXPECT_EQ(poll_from(kStranger, TestHost(43)).status, 200) << "forgotten devices free slots";
}

// One device asking itself again and again, each request rejected at once: finished
// requests count against their caller while the server keeps them, so the flood stops
// at the caller's share and a real operator is served meanwhile.
TEST_F(SignalServerLimits, RequestsHeldPerCallerAndPendingPerDeviceAreCapped) {
  ServiceOptions small;
  // The three limits are met one after the other. The stranger's five rejected requests use up its
  // share. Two further callers bring the undecided ones to 2 and the table to 5 + 2 = 7, its full
  // size.
  small.max_requests_per_caller = 5;
  small.max_pending_per_device = 2;
  small.max_requests = 7;
  reset(small);
  ASSERT_EQ(poll_from(kStranger, host_).status, 200);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto created = create_from(kStranger, host_.display_id());
    ASSERT_EQ(created.status, 200) << created.body;
    ASSERT_EQ(decide(host_, text(json(created), "requestId"), "reject").status, 200);
  }
  // All five earlier requests are decided, so this refusal comes from what is still held for the
  // caller and not from anything pending.
  expect_error(create_from(kStranger, host_.display_id()), 429, "rate_limited");
  const auto real = create_from(kOwner, host_.display_id());
  EXPECT_EQ(real.status, 200) << "another caller is served meanwhile";
  // A third undecided request for one device waits in no queue.
  EXPECT_EQ(create_from("192.0.2.1", host_.display_id()).status, 200);
  // This caller has no request at all, so what stops it is the device's limit of two undecided
  // requests.
  expect_error(create_from("192.0.2.2", host_.display_id()), 409, "busy");
  // A full table makes room by dropping the request finished longest ago.
  ASSERT_EQ(decide(host_, text(json(real), "requestId"), "reject").status, 200);
  // The rejection leaves one undecided request, so the device has room, but the table still holds
  // seven. The oldest finished request, one of the stranger's, has to go.
  EXPECT_EQ(create_from("192.0.2.3", host_.display_id()).status, 200);
  // Finished requests are let go after a minute, and their slots with them.
  clock_.advance(std::chrono::seconds(61));
  ASSERT_EQ(poll_from(kStranger, host_).status, 200);
  EXPECT_EQ(create_from(kStranger, host_.display_id()).status, 200);
}

// Sessions filled with envelopes from one source stop at that source's share, another
// source's session is served, the whole store stops at its own cap with a clear code,
// and a session's end gives its share back.
TEST_F(SignalServerLimits, EnvelopeMemoryIsCappedPerSourceAndOverall) {
  // The number of hex characters in the nonce and ciphertext that post() sends, which is what the
  // store counts for one envelope.
  constexpr std::size_t kEnvelope = 24 + 76;
  // The limits are 1000 bytes for a session, 500 for the whole store and 300 for a source. The
  // first is set too high to be reached, so a refusal below comes from one of the other two.
  SessionChannelStore channels(*service_, clock_, 10 * kEnvelope, 5 * kEnvelope, 3 * kEnvelope);
  channels.register_routes();
  // Connects the two: when the service reports a session closed, the store drops its envelopes and
  // gives back the bytes they used.
  service_->on_session_closed([&](const std::string& id) { channels.forget(id); });
  struct Session {
    std::string request_id, path, auth;
  };
  // Takes a host through poll, request and accept, and keeps what is needed to post as the host
  // and to disconnect later. The request ID is kept because a disconnect names the request, not
  // the session.
  auto open = [&](const TestHost& host, std::string_view source) {
    EXPECT_EQ(poll_from(source, host).status, 200);
    const auto created = json(create_from(source, host.display_id()));
    const std::string request_id = text(created, "requestId");
    auto accepted = json(decide(host, request_id, "accept"));
    return Session{request_id, "/v1/sessions/" + text(accepted, "sessionId") + "/envelopes",
                   "Bearer " + text(accepted, "relayTicket")};
  };
  auto post = [&](const Session& s, std::string_view source, std::uint64_t seq) {
    return call(
        "POST", s.path,
        core::write_json(JsonValue::object()
                             .set("direction", JsonValue::string("client"))
                             .set("seq", JsonValue::number(seq))
                             .set("nonceHex", JsonValue::string(std::string(24, '0')))
                             .set("ciphertextHex", JsonValue::string(std::string(76, 'a')))),
        s.auth, std::string(source));
  };
  const TestHost flooder(60), other(61);
  const Session a = open(flooder, kStranger);
  const Session b = open(flooder, "192.0.2.9");  // the same device, asked from elsewhere
  const Session c = open(other, kOwner);
  for (std::uint64_t seq = 1; seq <= 2; ++seq) ASSERT_EQ(post(a, kStranger, seq).status, 200);
  ASSERT_EQ(post(b, kStranger, 1).status, 200);
  // Two envelopes in a and one in b make 300 bytes from one source, so the next is refused
  // although b holds only one. Session b was requested from elsewhere: what counts is the source
  // that posts.
  expect_error(post(b, kStranger, 2), 429, "source_envelope_limit");
  EXPECT_EQ(post(c, kOwner, 1).status, 200) << "another source is served meanwhile";
  EXPECT_EQ(post(c, kOwner, 2).status, 200);
  // The owner's source has used 200 of its 300 bytes, but 300 + 200 fill the store. A separate
  // code and status 503 tell this apart from a caller's own limit.
  expect_error(post(c, kOwner, 3), 503, "envelope_memory_full");
  EXPECT_EQ(channels.stored_bytes(), 5 * kEnvelope);
  // The flooder's sessions end: their memory and the source's share come back.
  ASSERT_EQ(decide(flooder, a.request_id, "disconnect").status, 200);
  ASSERT_EQ(decide(flooder, b.request_id, "disconnect").status, 200);
  // Ending a and b returns three envelopes, and the two in c remain.
  EXPECT_EQ(channels.stored_bytes(), 2 * kEnvelope);
  EXPECT_EQ(post(c, kOwner, 3).status, 200);
  // A post from the stranger's source is accepted again, so its share was given back together with
  // the memory.
  const Session d = open(other, kStranger);
  EXPECT_EQ(post(d, kStranger, 1).status, 200);
}

TEST_F(SignalServerLimits, LimitTablesStayBounded) {
  ServiceOptions small;
  small.max_sources = 8;
  reset(small);
  for (int i = 0; i < 1'000; ++i) {
    // Splitting the counter by 256 gives a different source in each round: the last, 999, becomes
    // 3 and 231.
    const std::string source = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    lookup_from(source);
    login(source, "ayse", "guess");
    // The name changes each round too, so the name table is pressed by new names as well as by new
    // sources.
    login(source, "nobody" + std::to_string(i), "guess");
  }
  // Each table stands at exactly its limit: old entries gave way to new ones, and the tables were
  // neither emptied nor allowed to grow.
  for (const auto table : {"loginNames", "loginSources", "lookupSources"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(limit_size(table), "8");
  }
  // With the tables full, a source not seen before must still be able to log in, and the failures
  // for the same name elsewhere must not count against it.
  EXPECT_EQ(login(kOwner, "ayse", kRight).status, 200);
}

}  // namespace
}  // namespace hv::signal_server

namespace hv::signal_server {
namespace {

// The account routes take the program's feedback and session statistics, check their
// members, bound them and keep the newest for the dump.
TEST_F(SignalServerService, AccountRoutesCheckBoundAndKeepWhatArrives) {
  // Members without the braces around them, so that both kinds of body can be put together from
  // the same start.
  const std::string common =
      R"("appVersion":"0.2.6","computerName":"ofis-pc","deviceCode":"123456789","os":"Debian")";
  const std::string feedback =
      "{" + common + R"(,"email":"a@b.c","kind":"bug","message":"Ekran donuyor."})";
  const std::string session = "{" + common + R"(,"peer":null,"role":"host","seconds":7})";
  // Begins with a comma, as the member follows others. Where it is placed first instead, the comma
  // is cut off and one is added behind it.
  const std::string hashed_peer = R"(,"peer":")" + std::string(64, 'a') + "\"";
  // Removes the first occurrence of an exact piece of text. If the piece is not there, erase()
  // throws, so a row that no longer fits the body above fails loudly instead of sending the body
  // unchanged. Replacements go in at position 1, right behind the opening brace, and so need a
  // comma at their end.
  auto without = [](std::string body, const std::string& member) {
    const auto at = body.find(member);
    body.erase(at, member.size());
    return body;
  };
  // Most rows change one thing in a valid body. A device code may be empty in feedback but not in
  // statistics, and the peer must be null or a hash. In the oversized row the message alone is as
  // long as the limit, so the whole body exceeds it.
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    const char* word;  // the refusal's word; nullptr when accepted
  } cases[] = {
      {"feedback", "POST", "/?r=feedback", feedback, 200, nullptr},
      {"feedback of a device without a code", "POST", "/?r=feedback",
       "{" + without(common, R"("deviceCode":"123456789",)") +
           R"(,"deviceCode":"","email":"","kind":" x ","message":"m"})",
       200, nullptr},
      {"session statistics", "POST", "/?r=session", session, 200, nullptr},
      {"session statistics with a peer", "POST", "/?r=session",
       without(session, R"(,"peer":null)").insert(1, hashed_peer.substr(1) + ","), 200, nullptr},
      {"no route", "POST", "/", feedback, 404, "not_found"},
      {"unknown route", "POST", "/?r=login", feedback, 404, "not_found"},
      {"read", "GET", "/?r=feedback", "", 405, "method_not_allowed"},
      {"not JSON", "POST", "/?r=feedback", "{", 400, "bad_request"},
      {"not an object", "POST", "/?r=session", "[]", 400, "bad_request"},
      {"a member missing", "POST", "/?r=feedback", without(feedback, R"(,"email":"a@b.c")"), 400,
       "bad_request"},
      {"a member more", "POST", "/?r=session", without(session, "}") + R"(,"secret":"x"})", 400,
       "bad_request"},
      {"another route's members", "POST", "/?r=session", feedback, 400, "bad_request"},
      {"a number as text", "POST", "/?r=feedback",
       without(feedback, R"(,"kind":"bug")").insert(1, R"("kind":1,)"), 400, "bad_request"},
      {"negative seconds", "POST", "/?r=session",
       without(session, R"(,"seconds":7)").insert(1, R"("seconds":-1,)"), 400, "bad_request"},
      {"unknown role", "POST", "/?r=session",
       without(session, R"(,"role":"host")").insert(1, R"("role":"admin",)"), 400, "bad_request"},
      {"statistics without a device code", "POST", "/?r=session",
       without(session, R"("deviceCode":"123456789",)").insert(1, R"("deviceCode":"",)"), 400,
       "bad_request"},
      {"a peer that is no hash", "POST", "/?r=session",
       without(session, R"(,"peer":null)").insert(1, R"("peer":"x",)"), 400, "bad_request"},
      {"a repeated member", "POST", "/?r=feedback", without(feedback, "}") + R"(,"kind":"bug"})",
       400, "bad_request"},
      {"too large", "POST", "/?r=feedback",
       without(feedback, R"("Ekran donuyor.")")
           .insert(feedback.find(R"("message":)") + 10,
                   "\"" + std::string(AccountInbox::kMaxBodyBytes, 'x') + "\""),
       413, "too_large"},
  };
  // Collects the accepted bodies in the order sent: two of feedback, then two of statistics. The
  // kept posts are compared with it by position.
  std::vector<std::string> accepted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = call(c.method, c.target, c.body);
    if (c.word) {
      expect_error(reply, c.status, c.word);
      continue;
    }
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"ok":true})");
    accepted.push_back(c.body);
  }
  const auto kept = service_->account_posts();
  // Equal counts show that no refused body was stored.
  ASSERT_EQ(kept.size(), accepted.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].body, accepted[i]);
  EXPECT_EQ(kept[0].route, "feedback");
  EXPECT_EQ(kept[2].route, "session");
  EXPECT_EQ(kept[0].received_ms, clock_.unix_ms());

  // The dump shows each post's members.
  const auto dumped = core::parse_json(service_->dump_state());
  ASSERT_TRUE(dumped);
  const JsonValue* posts = dumped->find("accountPosts");
  ASSERT_TRUE(posts && posts->is_array());
  ASSERT_EQ(posts->items().size(), accepted.size());
  EXPECT_EQ(text(posts->items()[2], "route"), "session");
  // The dump holds the body as JSON and not as quoted text, and writing it out again gives the
  // text that was sent.
  EXPECT_EQ(core::write_json(*posts->items()[2].find("body")), session);

  // Only the newest posts stay.
  for (std::size_t i = 0; i < AccountInbox::kMaxKeptPosts; ++i)
    ASSERT_EQ(call("POST", "/?r=session", session).status, 200);
  // As many new posts as the inbox can hold push out all the earlier ones. A feedback post left
  // over would differ from the session text and be found here.
  const auto newest = service_->account_posts();
  EXPECT_EQ(newest.size(), AccountInbox::kMaxKeptPosts);
  EXPECT_TRUE(std::ranges::all_of(newest, [&](const AccountPost& p) { return p.body == session; }));
}

}  // namespace
}  // namespace hv::signal_server
