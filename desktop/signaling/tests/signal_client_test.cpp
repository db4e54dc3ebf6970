/*
 * Runs SignalingClient, with DirectoryClient beside it, through the life of a remote session:
 * presence, request, decision, redemption, permission change and end. The fixture starts a new
 * server with one operator account for each of its tests, and TestHost signs what the host side
 * sends. Injected faults and dropped connections stand in for server trouble, while call counters
 * prove what was sent, resent or held back. Results nest: the outer layer says whether the call
 * worked and, for the inbox and decisions, an inner optional says whether there was anything to
 * return. The last two tests need no server.
 */
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "desktop/signaling/directory.hpp"
#include "desktop/signaling/signal.hpp"
#include "networking/http.hpp"
#include "testing/loopback_agent.hpp"
#include "testing/signal_test_server.hpp"

namespace hv::desktop {
namespace {

using networking::test_support::loopback_agent;
using signal_server::Fault;
using signal_server::testing::TestHost;

// Wraps plain permissions in the record type that replies carry, so that the two can be compared
// with EXPECT_EQ.
PermissionFlags flags_of(const authentication::Permissions& p) { return PermissionFlags{p}; }

// A well-formed id that no test creates. It passes the client's own check of ids, so the call
// reaches the server.
constexpr std::string_view kUnknownId = "0b4f2a6e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

class SignalClient : public ::testing::Test {
 protected:
  void SetUp() override {
    signal_server::ServiceOptions options;
    // The one operator the server knows; the login tests depend on this exact name and password.
    options.users = {{"ayse", "correct horse"}};
    server_ = testing::start_test_server(options);
    ASSERT_TRUE(server_);
    // Several trailing slashes must not end up in the request paths, or the counters for paths
    // such as /v1/signaling/inbox would stay at zero.
    signal_ = SignalingClient(server_->https_base() + "///", loopback_agent());
    directory_ = DirectoryClient(server_->https_base() + "///", loopback_agent());
  }
  static core::uint128 now() { return core::system_clock().unix_ms(); }
  // A fault on the next call of one endpoint.
  void fault(std::string method, std::string endpoint, int status, std::string body,
             int count = 1) {
    Fault f;
    f.method = std::move(method);
    f.endpoint = std::move(endpoint);
    f.status = status;
    f.body = std::move(body);
    f.count = count;
    ASSERT_TRUE(server_->inject_fault(f));
  }
  // Closes the connection on the next count calls instead of answering. For a call that is resent
  // once, a count of 1 lets the second try through and a count of 2 defeats both.
  void drop(std::string method, std::string endpoint, int count) {
    Fault f;
    f.method = std::move(method);
    f.endpoint = std::move(endpoint);
    f.kind = Fault::Kind::Close;
    f.count = count;
    ASSERT_TRUE(server_->inject_fault(f));
  }
  // A host that has polled once, and a request to it: (request id, claim secret).
  CreatedRequest request_to_host() {
    // The poll is what makes the host known to the server here; a request to an unknown code ends
    // in NotFound. Later tests must allow for this extra inbox call when they count.
    EXPECT_TRUE(signal_.poll_inbox(host_.presence(now())));
    auto created = signal_.create_connection_request(host_.display_id(), "Operatör", std::nullopt);
    EXPECT_TRUE(created);
    // A function that returns a value cannot use ASSERT_TRUE, so a failed creation is recorded
    // above and an empty request is handed on instead of reading a result that is not there.
    return created.value_or(CreatedRequest{});
  }

  std::unique_ptr<signal_server::SignalServer> server_;
  SignalingClient signal_{""};
  DirectoryClient directory_{""};
  TestHost host_{1};
};

TEST_F(SignalClient, WholeRoadFromPresenceToSessionEnd) {
  // Has to come before the presence report, which is what turns NotFound into Online.
  EXPECT_EQ(directory_.lookup_device(host_.display_id()), LookupOutcome::NotFound);
  EXPECT_EQ(directory_.report_presence(host_.presence(now())), "online");
  EXPECT_EQ(directory_.lookup_device(host_.display_id()), LookupOutcome::Online);

  auto token = signal_.operator_login("ayse", "correct horse");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  auto created = signal_.create_connection_request(host_.display_id(), "Operatör", *token);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->claim_secret.size(), 64u);

  // The claim secret from the creation reply accompanies each status query by the viewer. While
  // the host has not decided, the reply carries no session token.
  auto pending = signal_.request_status(created->request_id, created->claim_secret);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, "pending");
  EXPECT_FALSE(pending->session_token);

  auto item = signal_.poll_inbox(host_.presence(now()));
  // Two layers to check: the poll succeeded, and a request was waiting. An empty inbox would pass
  // the first assertion and fail the second.
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ((*item)->request_id, created->request_id);
  EXPECT_EQ((*item)->viewer_label, "Operatör");

  // Three flags are set, so the comparisons below would notice both a lost permission and an extra
  // one.
  authentication::Permissions granted;
  granted.screen = granted.mouse = granted.chat = true;
  // Accepting sends the signed decision together with the permissions the host grants. The reply
  // holds the host's side of the session, including its own relay ticket.
  auto session =
      signal_.respond_to_request(host_.decision(created->request_id, "accept", now()), granted);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->has_value());
  const GrantedSession g = **session;
  EXPECT_EQ(g.permissions, flags_of(granted));
  ASSERT_TRUE(g.relay_ticket);
  EXPECT_GT(g.expires_unix_ms, now());

  auto accepted = signal_.request_status(created->request_id, created->claim_secret);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, "accepted");
  // The session token appears once the request is accepted, and the viewer exchanges it for the
  // session in the next step.
  ASSERT_TRUE(accepted->session_token);

  const std::string viewer_key(64, 'c');
  auto redeemed = signal_.redeem_session(created->request_id, *accepted->session_token, viewer_key);
  ASSERT_TRUE(redeemed);
  // Host and viewer must end up with the same session id and the same permissions, although they
  // learned them from different calls.
  EXPECT_EQ(redeemed->session.session_id, g.session_id);
  EXPECT_EQ(redeemed->session.permissions, flags_of(granted));
  ASSERT_TRUE(redeemed->relay_ticket);
  EXPECT_NE(redeemed->relay_ticket, g.relay_ticket) << "each party has its own relay ticket";
  EXPECT_EQ(
      signal_.redeem_session(created->request_id, *accepted->session_token, viewer_key).error(),
      SignalError::Expired);  // the token is single-use

  EXPECT_EQ(signal_.session_status(g.session_id), true);
  authentication::Permissions reduced;
  reduced.screen = true;
  // The host proves itself with a freshly signed presence text. The returned flags are those the
  // server confirmed, and they replace the earlier grant: mouse and chat are gone, not kept.
  auto confirmed = signal_.update_session_permissions(g.session_id, host_.presence(now()), reduced);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(*confirmed, flags_of(reduced));

  signal_.post_session_event(g.session_id, "file.transfer", "rapor.pdf");
  // An empty event kind is dropped by the client, which is why the counter below stays at 1 after
  // two posts.
  signal_.post_session_event(g.session_id, "", "not sent");
  EXPECT_EQ(server_->calls_to("POST", "/v1/sessions/{id}/events"), 1);
  EXPECT_NE(server_->dump_state()->find("rapor.pdf"), std::string::npos);

  // A wrong ticket must leave the session open, or the call with the right ticket would not
  // succeed afterwards.
  EXPECT_EQ(signal_.end_session(g.session_id, "wrong").error(), SignalError::Forbidden);
  EXPECT_TRUE(signal_.end_session(g.session_id, *g.relay_ticket));
  // An ended session is a successful answer of false, not an error, and the request it grew from
  // now reads as "disconnected".
  EXPECT_EQ(signal_.session_status(g.session_id), false);
  EXPECT_EQ(signal_.request_status(created->request_id, created->claim_secret)->status,
            "disconnected");
}

TEST_F(SignalClient, RejectionsAndUnknownIds) {
  const auto req = request_to_host();
  // The decision word is case-sensitive and is checked before signing, so "Reject" fails without
  // any request to the server.
  EXPECT_EQ(sign_decision_now(host_.identity(), req.request_id, "Reject").error(),
            authentication::SignedTextError::InvalidDecision);
  auto decision = sign_decision_now(host_.identity(), req.request_id, "reject");
  ASSERT_TRUE(decision);
  // A rejection is a successful call with an empty optional: the server took the decision, but
  // there is no session to return.
  auto none = signal_.respond_to_request(*decision, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(signal_.request_status(req.request_id, req.claim_secret)->status, "rejected");
  // This secret has the right length, so it passes the client's check and is refused by the
  // server.
  EXPECT_EQ(signal_.request_status(req.request_id, std::string(64, 'x')).error(),
            SignalError::Forbidden);

  // Unknown ids are treated differently by call: a status query answers "missing", session_status
  // answers false, and end_session reports NotFound as an error.
  auto missing = signal_.request_status(kUnknownId, req.claim_secret);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, "missing");
  EXPECT_FALSE(missing->session_token);
  EXPECT_EQ(signal_.session_status(kUnknownId), false);
  EXPECT_EQ(signal_.end_session(kUnknownId, "t").error(), SignalError::NotFound);
  EXPECT_EQ(signal_.create_connection_request("987654321", "x", std::nullopt).error(),
            SignalError::NotFound);
  // A token of the right shape that the server did not issue reads as Expired, the same kind as a
  // token that has run out.
  EXPECT_EQ(
      signal_.create_connection_request(host_.display_id(), "x", std::string(64, 'a')).error(),
      SignalError::Expired);  // invalid_token
}

// Shows how an error reply becomes a SignalError. A known word in the body's code wins over the
// status, so 404 with "busy" is Busy. Otherwise the status decides: 409 with "something_else" is
// Busy too. Words are case-sensitive, so "Expired" is unknown: with 410 it ends as Unreachable and
// with 401 as AuthRequired. A body that repeats the code key is refused as a whole, which leaves
// status 400 and Unreachable.
TEST_F(SignalClient, ErrorWordsAndStatuses) {
  struct Case {
    int status;
    std::string body;
    SignalError expect;
  } cases[] = {
      {404, R"({"code":"busy"})", SignalError::Busy},
      {404, "not json", SignalError::NotFound},
      {500, "", SignalError::Unreachable},
      {409, R"({"code":"something_else"})", SignalError::Busy},
      {410, R"({"code":"Expired"})", SignalError::Unreachable},
      {401, R"({"code":"Expired"})", SignalError::AuthRequired},
      {400, R"({"code":"not_found"})", SignalError::NotFound},
      {400, R"({"code":"offline"})", SignalError::Offline},
      {400, R"({"code":"rejected"})", SignalError::Rejected},
      {400, R"({"code":"reused"})", SignalError::Expired},
      {400, R"({"code":"expired"})", SignalError::Expired},
      {400, R"({"code":"invalid_token"})", SignalError::Expired},
      {400, R"({"code":"forbidden"})", SignalError::Forbidden},
      {400, R"({"code":"unauthorized"})", SignalError::AuthRequired},
      {400, R"({"code":"auth_required"})", SignalError::AuthRequired},
      {400, R"({"code":"locked"})", SignalError::RateLimited},
      {400, R"({"code":"rate_limit"})", SignalError::RateLimited},
      {400, R"({"code":"rate_limited"})", SignalError::RateLimited},
      {400, R"({"code":"busy","code":"busy"})", SignalError::Unreachable},
      {401, "", SignalError::AuthRequired},
      {403, "", SignalError::Forbidden},
      {429, "", SignalError::RateLimited},
      {502, R"({"error":"x"})", SignalError::Unreachable},
      {200, "[]", SignalError::Unreachable},  // a success that is no SessionStatusBody
      {200, R"({"found":true,"session":{}})", SignalError::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Each pass injects one fault and makes one call, so no fault is left over for the next case.
    fault("GET", "/v1/sessions/{id}", c.status, c.body);
    auto r = signal_.session_status(kUnknownId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expect);
  }
}

// Login has rules of its own. Status 401 means BadCredentials whatever the body says, where other
// calls would follow the word. A token must have exactly 64 characters: 63 or 65 give
// AuthRequired, while a reply without a token is unreadable and gives Unreachable.
TEST_F(SignalClient, OperatorLoginOutcomes) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    SignalResult<std::string> expect;
  } cases[] = {
      {"401 wins over the word", 401, R"({"code":"rate_limited"})",
       std::unexpected(SignalError::BadCredentials)},
      {"429 with the same word", 429, R"({"code":"rate_limited"})",
       std::unexpected(SignalError::RateLimited)},
      {"63-character token", 200, R"({"token":")" + std::string(63, 'a') + R"("})",
       std::unexpected(SignalError::AuthRequired)},
      {"65-character token", 200, R"({"token":")" + std::string(65, 'a') + R"("})",
       std::unexpected(SignalError::AuthRequired)},
      {"no token", 200, "{}", std::unexpected(SignalError::Unreachable)},
      {"64-character token", 200, R"({"token":")" + std::string(64, 'a') + R"("})",
       std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault("POST", "/v1/auth/login", c.status, c.body);
    EXPECT_EQ(signal_.operator_login("ayse", "pw"), c.expect);
  }
  EXPECT_EQ(signal_.operator_login("ayse", "wrong").error(), SignalError::BadCredentials);
  // The three attempts below must leave this count unchanged: an empty password, an empty user
  // name or an empty base is answered with AuthRequired before anything is sent.
  const int calls = server_->calls_to("POST", "/v1/auth/login");
  EXPECT_EQ(signal_.operator_login("ayse", "").error(), SignalError::AuthRequired);
  EXPECT_EQ(signal_.operator_login("", "pw").error(), SignalError::AuthRequired);
  EXPECT_EQ(SignalingClient("").operator_login("ayse", "pw").error(), SignalError::AuthRequired);
  EXPECT_EQ(server_->calls_to("POST", "/v1/auth/login"), calls);
}

TEST_F(SignalClient, ClaimSecretMustBe64Bytes) {
  // Builds a creation reply that is complete apart from the length under test, so a refusal can be
  // blamed on the claim secret alone.
  auto reply = [](std::size_t claim_length, bool ready = false) {
    return R"({"requestId":")" + std::string(kUnknownId) + R"(","claimSecret":")" +
           std::string(claim_length, 'a') + R"(","remoteDesktopReady":)" +
           (ready ? "true" : "false") + "}";
  };
  // 63 and 65 are the neighbours of the accepted length. An empty secret is a valid value for the
  // record reader, so it is the client's length check that refuses it.
  for (std::size_t length : {0u, 63u, 65u}) {
    SCOPED_TRACE(length);
    fault("POST", "/v1/signaling/requests", 200, reply(length));
    EXPECT_EQ(signal_.create_connection_request(host_.display_id(), "x", std::nullopt).error(),
              SignalError::Unreachable);
  }
  fault("POST", "/v1/signaling/requests", 200, reply(64, true));
  auto ok = signal_.create_connection_request(host_.display_id(), "x", std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->claim_secret, std::string(64, 'a'));
  // The secret has the right length this time, but remoteDesktopReady is absent and required, so
  // the record itself is refused.
  fault("POST", "/v1/signaling/requests", 200,
        R"({"requestId":"r","claimSecret":")" + std::string(64, 'a') + R"("})");
  EXPECT_EQ(signal_.create_connection_request(host_.display_id(), "x", std::nullopt).error(),
            SignalError::Unreachable);
}

TEST_F(SignalClient, InboxIsResentOnceAfterADroppedReply) {
  const auto req = request_to_host();
  // Taken after request_to_host, whose own poll would otherwise be counted. The expected totals
  // then run: two tries for one drop (before + 2), two more for two drops (before + 4), and one
  // for the error reply (before + 5).
  const int before = server_->calls_to("POST", "/v1/signaling/inbox");
  drop("POST", "/v1/signaling/inbox", 1);
  auto item = signal_.poll_inbox(host_.presence(now()));
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->has_value());
  // The resent poll still delivers the request, so a dropped reply does not lose it.
  EXPECT_EQ((*item)->request_id, req.request_id);
  EXPECT_EQ(server_->calls_to("POST", "/v1/signaling/inbox"), before + 2);

  drop("POST", "/v1/signaling/inbox", 2);
  EXPECT_EQ(signal_.poll_inbox(host_.presence(now())).error(), SignalError::Unreachable);
  EXPECT_EQ(server_->calls_to("POST", "/v1/signaling/inbox"), before + 4);

  // An error reply is an answer: no resend.
  fault("POST", "/v1/signaling/inbox", 503, "");
  EXPECT_EQ(signal_.poll_inbox(host_.presence(now())).error(), SignalError::Unreachable);
  EXPECT_EQ(server_->calls_to("POST", "/v1/signaling/inbox"), before + 5);

  // Other calls are not resent.
  drop("GET", "/v1/signaling/requests/{id}", 1);
  EXPECT_EQ(signal_.request_status(req.request_id, req.claim_secret).error(),
            SignalError::Unreachable);
  // An absolute count works here because this is the first status query of the test.
  EXPECT_EQ(server_->calls_to("GET", "/v1/signaling/requests/{id}"), 1);
}

TEST_F(SignalClient, SignedTextsAreCheckedByTheServer) {
  // The name is changed after signing, so the text no longer matches its signature.
  auto forged = host_.presence(now());
  forged.device_name = "başka";
  // The same refusal looks different through the two clients: the directory folds it into
  // "unreachable", while signalling reports AuthRequired.
  EXPECT_EQ(directory_.report_presence(forged), "unreachable");
  EXPECT_EQ(signal_.poll_inbox(forged).error(), SignalError::AuthRequired);
  // A forged text must leave no trace of the host. This has to be checked before request_to_host,
  // which registers the host properly.
  EXPECT_EQ(server_->dump_state()->find(host_.display_id()), std::string::npos);

  const auto req = request_to_host();
  // Another identity that claims the host's device code. Its decision is signed, but not by the
  // host the request was addressed to, so the server answers Forbidden and the request stays
  // pending.
  TestHost impostor(9, host_.display_id());
  EXPECT_EQ(
      signal_.respond_to_request(impostor.decision(req.request_id, "accept", now()), std::nullopt)
          .error(),
      SignalError::Forbidden);
  EXPECT_EQ(signal_.request_status(req.request_id, req.claim_secret)->status, "pending");
}

// Ids and claim secrets become part of the URL, so the client checks them first. Values that would
// change the path or add a query give Unreachable without a request, which the zero count below
// confirms.
TEST_F(SignalClient, UrlValuesAreCheckedBeforeSending) {
  const std::string claim(64, 'a');
  // The last two claims have the full 64 characters but end in "&" or "/", so a check of the
  // length alone would let them through.
  struct Case {
    std::string id;
    std::string claim;
  } cases[] = {
      {"../../v1/auth/login", claim},
      {std::string(kUnknownId) + "?claim=x", claim},
      {"0b4f2a6e1c3d4e5f8a9b0c1d2e3f4a5", claim},  // 31 characters
      {std::string(kUnknownId), std::string(63, 'a')},
      {std::string(kUnknownId), std::string(63, 'a') + "&"},
      {std::string(kUnknownId), std::string(63, 'a') + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.claim);
    EXPECT_EQ(signal_.request_status(c.id, c.claim).error(), SignalError::Unreachable);
  }
  EXPECT_EQ(signal_.session_status("x/../../auth/login").error(), SignalError::Unreachable);
  EXPECT_EQ(signal_.end_session("..", "t").error(), SignalError::Unreachable);
  EXPECT_EQ(server_->calls_to("GET", "/v1/signaling/requests/{id}"), 0);
  // An empty claim selects the path without a query.
  EXPECT_EQ(signal_.request_status(kUnknownId, "")->status, "missing");
  EXPECT_EQ(server_->calls_to("GET", "/v1/signaling/requests/{id}"), 1);
}

// Without a base address these calls end as Unreachable. This differs from operator_login, which
// answers AuthRequired, and from lookup_device, which has its own NoServer outcome.
TEST_F(SignalClient, EmptyBaseSendsNothing) {
  const SignalingClient unconfigured("");
  EXPECT_EQ(unconfigured.poll_inbox(host_.presence(now())).error(), SignalError::Unreachable);
  EXPECT_EQ(unconfigured.create_connection_request(host_.display_id(), "x", std::nullopt).error(),
            SignalError::Unreachable);
  EXPECT_EQ(unconfigured.session_status(kUnknownId).error(), SignalError::Unreachable);
}

// Record replies are capped at a few hundred KiB; an envelope list may be larger.
TEST_F(SignalClient, RepliesAreCappedPerEndpoint) {
  const std::string path = "/v1/sessions/" + std::string(kUnknownId);
  // The third case lies between the two caps: four times the record cap must still fit an envelope
  // list, so the constants cannot be changed independently of this ratio.
  struct Case {
    const char* name;
    std::string endpoint;
    std::size_t cap;
    std::size_t size;
    bool read;
  } cases[] = {
      {"record within its cap", path, kRecordReplyCap, kRecordReplyCap, true},
      {"record above its cap", path, kRecordReplyCap, kRecordReplyCap + 1, false},
      {"envelope list above the record cap", path + "/envelopes", kEnvelopeListReplyCap,
       4 * kRecordReplyCap, true},
      {"envelope list above its cap", path + "/envelopes", kEnvelopeListReplyCap,
       kEnvelopeListReplyCap + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault f;
    f.method = "GET";
    f.endpoint = c.endpoint;
    f.kind = Fault::Kind::Status;
    f.status = 200;
    // Blanks are enough, since get() hands back the raw reply and the test looks at its size, not
    // at its content.
    f.body = std::string(c.size, ' ');
    ASSERT_TRUE(server_->inject_fault(f));
    // Goes below the typed calls on purpose: the cap is an argument of get(), chosen for the
    // endpoint by whoever calls it.
    auto reply = signal_.server().get(c.endpoint, c.cap);
    EXPECT_EQ(reply.has_value(), c.read);
  }
}

TEST_F(SignalClient, CallsGoThroughTheGivenAgent) {
  networking::HttpAgentSettings capped = networking::test_support::loopback_agent_settings();
  capped.max_body_bytes = 8;  // shorter than any reply of the server
  const SignalingClient client(server_->https_base(), networking::HttpAgent(capped));
  // The default client gets a proper answer for the same id, so the failure of the second client
  // comes from its 8-byte cap. The count of 2 shows that both requests were sent.
  EXPECT_EQ(signal_.session_status(kUnknownId), false);
  EXPECT_EQ(client.session_status(kUnknownId).error(), SignalError::Unreachable);
  EXPECT_EQ(server_->calls_to("GET", "/v1/sessions/{id}"), 2);
}

// Pins the numeric value, name and user text of the error kinds. Inserting or reordering
// enumerators shifts the numbers and fails here, so a new kind belongs at the end.
TEST(SignalErrorKinds, NumbersNamesAndUserTexts) {
  struct Case {
    SignalError kind;
    int number;
    const char* name;
    const char* text;
  } cases[] = {
      {SignalError::NotFound, 0, "NotFound", "Cihaz bulunamadı."},
      {SignalError::Offline, 1, "Offline", "Cihaz çevrimdışı."},
      {SignalError::Busy, 2, "Busy", "Cihazda bekleyen bir istek var."},
      {SignalError::Unreachable, 3, "Unreachable", "Sunucuya ulaşılamadı."},
      {SignalError::Rejected, 4, "Rejected", "Bağlantı isteği reddedildi."},
      {SignalError::Expired, 5, "Expired", "Oturumun süresi doldu."},
      {SignalError::Forbidden, 6, "Forbidden",
       "Bu cihaza bağlanma yetkiniz yok. Yöneticinizden bu cihazın müşterisine erişim isteyin."},
      {SignalError::AuthRequired, 7, "AuthRequired", "Oturum geçersiz veya yetkiniz yok."},
      {SignalError::BadCredentials, 8, "BadCredentials",
       "Operatör kullanıcı adı veya parolası hatalı."},
      {SignalError::RateLimited, 9, "RateLimited",
       "Çok fazla başarısız deneme. Birkaç dakika bekleyip operatör bilgilerini kontrol ederek "
       "tekrar deneyin."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.kind), c.number);
    EXPECT_EQ(signal_error_name(c.kind), c.name);
    EXPECT_EQ(signal_error_text(c.kind), c.text);
  }
}

// Retries go on only while the server is unreachable, stop at the limit or at once when
// asked to, and tell the caller whether the server was ever reached.
TEST(SignalRetry, RetriesOnlyWhileUnreachable) {
  struct Case {
    const char* name;
    int unreachable_tries;  // the first tries that find the server unreachable
    int attempts;
    bool stop_first;
    int expected_calls;
    bool expected_reached;
  } cases[] = {
      {"reached at once", 0, 5, false, 1, true},
      {"reached on the second try", 1, 5, false, 2, true},
      {"never reached", 100, 2, false, 2, false},
      {"stopped during the pause", 100, 5, true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    // Stop is requested before the first try, yet one call is still expected: the request ends the
    // wait between tries and does not prevent the first one.
    if (c.stop_first) stop.request_stop();
    int calls = 0;
    // The callback returns true while the server is unreachable. With unreachable_tries 1, the
    // first call gives 1 <= 1 and is retried, the second gives 2 <= 1, which is false, so the loop
    // ends after two calls and returns true. False is expected when the attempts run out; a stop
    // returns true even though the server was not reached.
    const bool reached = retry_while_unreachable(stop.get_token(), c.attempts,
                                                 [&] { return ++calls <= c.unreachable_tries; });
    EXPECT_EQ(calls, c.expected_calls);
    EXPECT_EQ(reached, c.expected_reached);
  }
}

}  // namespace
}  // namespace hv::desktop
