/*
 * Drives the host's connection state through its life: a request is offered from the inbox,
 * decided, given a secure session, and ended by disconnecting or expiry. A fake clock and a seeded
 * generator stand behind the state, so times can be compared exactly. Results are mostly read
 * through client_status_snapshot, whose token fingerprint shows when the session token was
 * replaced. Further tests cover the signed proof that a new request comes from the running
 * session's operator, the security log, and loading the identity from disk.
 */
#include "authentication/connection.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "authentication/signed_text.hpp"
#include "platform/fake/fake_data_protector.hpp"
#include "testing/auth_support.hpp"

namespace hv::authentication {
namespace {

// The name follows from the id, so "r1" is shown as "viewer r1". No operator proof is set; tests
// that need one add it afterwards.
InboxItem item(const char* id, uint128 created = 5) {
  return InboxItem{id, std::string("viewer ") + id, created};
}

// The clock and the generator are declared before the state because members are built in
// declaration order and the state's initialiser uses both. They are also destroyed after it.
class ConnectionStateTest : public ::testing::Test {
 protected:
  ConnectionStateTest() : state_(generate_identity(clock_, random_), clock_, random_) {}

  // Brings an idle state to accepted. A failed ASSERT here leaves only this helper, not the
  // calling test, which would go on in the wrong state.
  void accept(const char* id = "r1") {
    ASSERT_TRUE(state_.offer_connection_request(item(id)));
    ASSERT_TRUE(state_.accept_connection_request().has_value());
  }
  // Equal fingerprints before and after a call are taken to mean that the token was kept.
  std::string token() const { return state_.client_status_snapshot().session_token_fingerprint; }

  core::FakeClock clock_;
  core::SeededRandom random_{3};
  ConnectionState state_;
};

TEST_F(ConnectionStateTest, StartsIdleWithNothingGranted) {
  const ClientStatus s = state_.client_status_snapshot();
  EXPECT_EQ(s.status, "waiting");
  EXPECT_EQ(s.display_id, format_display_id(state_.identity().display_id()));
  EXPECT_EQ(s.display_id.size(), 11u);
  EXPECT_EQ(s.public_key_hex, state_.identity_public_key_hex());
  EXPECT_EQ(s.fingerprint, key_fingerprint(state_.identity().public_key()));
  EXPECT_EQ(s.identity_source, "created");
  EXPECT_EQ(s.session_token_fingerprint.size(), 16u);
  EXPECT_FALSE(s.pending_request.has_value());
  EXPECT_FALSE(s.can_accept || s.can_reject || s.can_disconnect);
  EXPECT_TRUE(s.signaling_ready);
  EXPECT_FALSE(s.secure_session_id.has_value());
  EXPECT_EQ(s.secure_expires_unix_ms, 0u);
  EXPECT_FALSE(s.channel_encrypted || s.screen_sharing || s.remote_desktop_ready);
  EXPECT_EQ(s.permissions, Permissions{});
  // The clock has not been advanced, so the token's time equals the moment the state was built.
  EXPECT_EQ(state_.session_token_unix_ms(), clock_.unix_ms());
}

// A request tells the host it comes from the operator of the running session only with
// that device's signature, made for this host, after the host admitted the session and
// after the proof it was admitted with.
TEST_F(ConnectionStateTest, OnlyTheSessionsOwnDeviceProvesItIsItsOperator) {
  core::SeededRandom other_random{9};
  const DeviceIdentity operator_device = generate_identity(clock_, random_);
  const DeviceIdentity other_device = generate_identity(clock_, other_random);
  const std::string host = state_.identity().display_id();
  // The generated id might equal the first constant, so the other one is taken in that case and
  // the two hosts always differ.
  const std::string another_host = host == "123456789" ? "987654321" : "123456789";
  const uint128 asked = clock_.unix_ms();
  const OperatorProof admitted = sign_operator_request(operator_device, host, asked, random_);
  InboxItem first = item("r1");
  first.operator_proof = admitted;
  ASSERT_TRUE(state_.offer_connection_request(first));
  // Signed while the host's user was still deciding, then held back for a replay.
  const OperatorProof before_admission =
      sign_operator_request(operator_device, host, asked + 1000, random_);
  InboxItem early = item("r2");
  early.operator_proof = before_admission;
  EXPECT_FALSE(state_.is_session_operator(early)) << "no session is running yet";
  // This puts the admission at asked + 5000 ms. The held-back proof bears asked + 1000 and so lies
  // before it, while `later` becomes asked + 7000.
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(state_.accept_connection_request().has_value());
  const uint128 admission = clock_.unix_ms();
  clock_.advance(std::chrono::minutes(10));
  // The clock now stands ten minutes past the admission, so a proof bearing `later` is already 598
  // seconds old when it is checked. It still counts: its time is measured against the admission
  // here, not refused for its age.
  const uint128 later = admission + 2000;

  // Signed by one device and then relabelled with the operator's key, so the signature does not
  // belong to the key it names.
  OperatorProof forged = sign_operator_request(other_device, host, later, random_);
  forged.public_key_hex = operator_device.public_key_hex();
  // The letters are changed after signing. The key's bytes stay the same, but its hex text is a
  // field of the signed request and no longer reads as it did.
  OperatorProof upper_case = sign_operator_request(operator_device, host, later, random_);
  for (char& c : upper_case.public_key_hex) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::optional<OperatorProof> proof;
    bool same_operator;
  };
  // The time limit is strict: a proof signed in the very millisecond of the admission is refused,
  // one from 2000 ms later passes.
  const Case cases[] = {
      {"signed after the admission", sign_operator_request(operator_device, host, later, random_),
       true},
      {"no proof", std::nullopt, false},
      {"the admitted proof again", admitted, false},
      {"signed before the admission, replayed now", before_admission, false},
      {"signed at the admission", sign_operator_request(operator_device, host, admission, random_),
       false},
      {"another device", sign_operator_request(other_device, host, later, random_), false},
      {"another device naming the operator's key", forged, false},
      {"the key spelled otherwise", upper_case, false},
      {"made for another host",
       sign_operator_request(operator_device, another_host, later, random_), false},
  };
  for (const Case& c : cases) {
    InboxItem asking = item("r3");
    asking.operator_proof = c.proof;
    EXPECT_EQ(state_.is_session_operator(asking), c.same_operator) << c.name;
  }

  // An operator whose clock runs ahead of the host's: its admitting proof bears a time
  // after the admission, and passed on again still proves nothing.
  ConnectionState ahead(generate_identity(clock_, other_random), clock_, random_);
  const std::string ahead_host = ahead.identity().display_id();
  // The admission happens at the current clock time, 60 seconds before the time in this proof.
  // Comparing with the admission alone would therefore accept the same proof a second time.
  const OperatorProof ahead_admitted =
      sign_operator_request(operator_device, ahead_host, clock_.unix_ms() + 60'000, random_);
  InboxItem ahead_first = item("r1");
  ahead_first.operator_proof = ahead_admitted;
  ASSERT_TRUE(ahead.offer_connection_request(ahead_first));
  ASSERT_TRUE(ahead.accept_connection_request().has_value());
  InboxItem replayed = item("r3");
  replayed.operator_proof = ahead_admitted;
  EXPECT_FALSE(ahead.is_session_operator(replayed));
  // At 61 seconds ahead the new proof is later than both the admission and the admitting proof,
  // and so it counts.
  replayed.operator_proof =
      sign_operator_request(operator_device, ahead_host, clock_.unix_ms() + 61'000, random_);
  EXPECT_TRUE(ahead.is_session_operator(replayed));

  // A session admitted without a proof has no operator that a request could prove.
  ConnectionState unproven(generate_identity(clock_, other_random), clock_, random_);
  ASSERT_TRUE(unproven.offer_connection_request(item("r1")));
  ASSERT_TRUE(unproven.accept_connection_request().has_value());
  InboxItem asking = item("r3");
  // The proof is valid, names this host and is 1 ms later than the admission, which leaves the
  // missing proof at admission as the only reason to refuse.
  asking.operator_proof = sign_operator_request(operator_device, unproven.identity().display_id(),
                                                clock_.unix_ms() + 1, random_);
  EXPECT_FALSE(unproven.is_session_operator(asking));
}

TEST_F(ConnectionStateTest, OffersFirstWinsAndVanishedRequestsDrop) {
  // The result tells whether the offer changed anything: an empty inbox changes nothing while the
  // state is idle.
  EXPECT_FALSE(state_.offer_connection_request(std::nullopt));
  EXPECT_TRUE(state_.offer_connection_request(item("r0", 70)));
  EXPECT_FALSE(state_.offer_connection_request(item("r0", 70))) << "the same offer again";
  // The inbox names another request: the one shown was withdrawn and is replaced.
  EXPECT_TRUE(state_.offer_connection_request(item("r1", 77)));
  ClientStatus s = state_.client_status_snapshot();
  EXPECT_EQ(s.status, "incoming");
  EXPECT_EQ(s.pending_request, (PendingRequest{"r1", "viewer r1", 77, false}));
  EXPECT_TRUE(s.can_accept && s.can_reject && !s.can_disconnect);

  // The inbox no longer names the request: back to idle.
  EXPECT_TRUE(state_.offer_connection_request(std::nullopt));
  EXPECT_EQ(state_.client_status_snapshot().status, "waiting");

  // An accepted request stays when the inbox is empty, and blocks new offers.
  accept("r3");
  // Once accepted, the request no longer depends on the inbox; only ending the session makes room
  // for another.
  EXPECT_FALSE(state_.offer_connection_request(std::nullopt));
  EXPECT_FALSE(state_.offer_connection_request(item("r4")));
  s = state_.client_status_snapshot();
  EXPECT_EQ(s.status, "accepted");
  EXPECT_EQ(s.pending_request->request_id, "r3");
  EXPECT_TRUE(!s.can_accept && !s.can_reject && s.can_disconnect);
}

// The server drops a request from the inbox as soon as it has the decision: a poll in
// that moment must not take the request away from the decision still on its way.
TEST_F(ConnectionStateTest, RequestBeingDecidedOutlivesAnEmptyInbox) {
  // With no request pending there is nothing to decide, so no decision can begin.
  EXPECT_FALSE(state_.begin_decision());
  ASSERT_TRUE(state_.offer_connection_request(item("r1")));
  ASSERT_TRUE(state_.begin_decision());
  EXPECT_FALSE(state_.begin_decision()) << "a second decision while one travels";
  // While the decision travels, neither an empty inbox nor another request may alter the pending
  // one. Without begin_decision the first call would drop r1 and the accept below would find
  // nothing.
  EXPECT_FALSE(state_.offer_connection_request(std::nullopt));
  EXPECT_FALSE(state_.offer_connection_request(item("r9")));
  EXPECT_EQ(state_.client_status_snapshot().status, "incoming");
  EXPECT_EQ(state_.client_status_snapshot().pending_request->request_id, "r1");
  ASSERT_TRUE(state_.accept_connection_request().has_value());

  // A decision that did not reach the server leaves the request to the next poll.
  ASSERT_TRUE(state_.disconnect_session().has_value());
  ASSERT_TRUE(state_.offer_connection_request(item("r2")));
  // This succeeds although end_decision was never called for r1, so the mark of the earlier
  // decision does not outlast its request.
  ASSERT_TRUE(state_.begin_decision());
  state_.end_decision();
  EXPECT_TRUE(state_.offer_connection_request(std::nullopt));
  EXPECT_EQ(state_.client_status_snapshot().status, "waiting");
}

TEST_F(ConnectionStateTest, DecisionsOnlyInTheirStates) {
  const std::string before = token();
  auto no_pending = state_.accept_connection_request();
  ASSERT_FALSE(no_pending.has_value());
  EXPECT_EQ(no_pending.error(), AuthError::no_pending_request());
  EXPECT_EQ(state_.disconnect_session().error(), AuthError::no_accepted_session());

  ASSERT_TRUE(state_.offer_connection_request(item("r1")));
  auto rejected = state_.reject_connection_request();
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->status, "waiting");
  EXPECT_EQ(rejected->session_token_fingerprint, before);  // reject keeps the token
  // The rejection used up the request, so a late accept fails as if there had never been one.
  EXPECT_EQ(state_.accept_connection_request().error(), AuthError::no_pending_request());

  // Moves the clock off the time of construction, so a time of acceptance copied from there would
  // be noticed.
  clock_.advance(std::chrono::milliseconds(1500));
  accept("r2");
  // std::get throws unless the state holds RequestAccepted. The reference points into the state
  // and is read before the disconnect below replaces what it refers to.
  auto& accepted = std::get<RequestAccepted>(state_.request_state());
  EXPECT_EQ(accepted.accepted_unix_ms, clock_.unix_ms());
  EXPECT_EQ(state_.reject_connection_request().error(), AuthError::no_pending_request());
  EXPECT_EQ(token(), before);  // accept keeps the token too

  auto ended = state_.disconnect_session();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, "waiting");
  EXPECT_NE(ended->session_token_fingerprint, before);
  // The new token carries the time of the disconnect, 1500 ms after the first one was made.
  EXPECT_EQ(state_.session_token_unix_ms(), clock_.unix_ms());
}

TEST_F(ConnectionStateTest, RequestIdForDecision) {
  // An id comes back only where the word fits the state: accept and reject while pending,
  // disconnect once accepted. Words are compared exactly, so "Accept" gives none.
  struct Case {
    const char* state;
    const char* word;
    std::optional<std::string> id;
  } cases[] = {
      {"idle", "accept", std::nullopt},     {"pending", "accept", "r1"},
      {"pending", "reject", "r1"},          {"pending", "disconnect", std::nullopt},
      {"pending", "Accept", std::nullopt},  {"accepted", "disconnect", "r1"},
      {"accepted", "accept", std::nullopt}, {"accepted", "reject", std::nullopt},
      {"accepted", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.word);
    ConnectionState s(generate_identity(clock_, random_), clock_, random_);
    // The names are wrapped in std::string because comparing two char pointers would compare
    // addresses. Accepted rows pass through this branch too, as only a pending request can be
    // accepted.
    if (std::string(c.state) != "idle") {
      ASSERT_TRUE(s.offer_connection_request(item("r1")));
    }
    if (std::string(c.state) == "accepted") {
      ASSERT_TRUE(s.accept_connection_request().has_value());
    }
    EXPECT_EQ(s.request_id_for_decision(c.word), c.id);
  }
}

TEST_F(ConnectionStateTest, SecureSessionLifecycle) {
  accept();
  const Permissions granted{true, true, false, true, false, true, false};
  state_.record_secure_session("sid-1", 1000, granted);
  ClientStatus s = state_.client_status_snapshot();
  EXPECT_EQ(s.secure_session_id, "sid-1");
  EXPECT_EQ(s.secure_expires_unix_ms, 1000u);
  EXPECT_EQ(s.permissions, granted);
  // Recording a session stores its id, expiry and permissions but claims no running channel; that
  // needs set_channel_flags.
  EXPECT_FALSE(s.channel_encrypted || s.screen_sharing || s.remote_desktop_ready);

  state_.set_channel_flags(true, true);
  s = state_.client_status_snapshot();
  EXPECT_TRUE(s.channel_encrypted && s.screen_sharing && s.remote_desktop_ready);
  EXPECT_FALSE(s.screen_missing);

  // A host without a screen does not say it shares one, and says why.
  state_.set_screen_missing(true);
  s = state_.client_status_snapshot();
  EXPECT_TRUE(s.channel_encrypted && s.screen_missing);
  EXPECT_FALSE(s.screen_sharing || s.remote_desktop_ready);
  state_.set_screen_missing(false);
  s = state_.client_status_snapshot();
  EXPECT_TRUE(s.screen_sharing && !s.screen_missing);

  // Screen sharing withdrawn during the session: the stream runs on but shows nothing.
  state_.set_granted_permissions(Permissions{});
  s = state_.client_status_snapshot();
  EXPECT_TRUE(s.channel_encrypted);
  EXPECT_FALSE(s.screen_sharing || s.remote_desktop_ready);
  state_.set_granted_permissions(granted);
  EXPECT_TRUE(state_.client_status_snapshot().screen_sharing);
  // Set again on purpose, so that the next recording has a flag to clear.
  state_.set_screen_missing(true);

  // Recording again clears the flags until the worker sets them.
  state_.record_secure_session("sid-2", 2000, granted);
  EXPECT_FALSE(state_.client_status_snapshot().channel_encrypted);
  EXPECT_FALSE(state_.client_status_snapshot().screen_missing);
  state_.set_channel_flags(true, true);

  const std::string before = token();
  EXPECT_FALSE(state_.expire_secure_session(true, 2000));  // not yet: equal to the expiry
  EXPECT_EQ(state_.secure_session_id(), "sid-2");
  // With `true` the session ends only when its time is past: at 2000 the session expiring at 2000
  // still stands, at 2001 it goes. Because the request was accepted, the request is dropped and
  // the token replaced along with it.
  EXPECT_TRUE(state_.expire_secure_session(true, 2001));
  s = state_.client_status_snapshot();
  EXPECT_EQ(s.status, "waiting");
  EXPECT_FALSE(s.secure_session_id.has_value());
  EXPECT_EQ(s.secure_expires_unix_ms, 0u);
  EXPECT_FALSE(s.channel_encrypted || s.screen_sharing);
  EXPECT_EQ(s.permissions, Permissions{});
  EXPECT_NE(s.session_token_fingerprint, before);
  EXPECT_FALSE(state_.expire_secure_session(false, 0));  // nothing left to end
}

TEST_F(ConnectionStateTest, ForcedEndOutsideAcceptedKeepsRequestAndToken) {
  // The flags alone do not make a session: without an id they read false.
  state_.set_channel_flags(true, true);
  EXPECT_FALSE(state_.client_status_snapshot().channel_encrypted);

  ASSERT_TRUE(state_.offer_connection_request(item("r1")));
  // The session is recorded while the request is merely pending, which separates ending a secure
  // session from ending an accepted request.
  state_.record_secure_session("sid", 10, Permissions{true});
  const std::string before = token();
  // With `false` the time is not asked: 0 lies before the expiry of 10 and the session ends all
  // the same.
  EXPECT_TRUE(state_.expire_secure_session(false, 0));
  const ClientStatus s = state_.client_status_snapshot();
  EXPECT_EQ(s.status, "incoming");
  EXPECT_EQ(s.session_token_fingerprint, before);
  EXPECT_FALSE(s.secure_session_id.has_value());
}

TEST_F(ConnectionStateTest, DisconnectClearsSessionAndLogsOnlyFingerprints) {
  testing::TempDir tmp;
  const auto& dir = tmp.path();
  {
    // The capture lives in an inner block, so it is gone before the temporary directory that holds
    // its logs.
    testing::LogCapture logs(dir);
    accept("req-9");
    state_.record_secure_session("sid", 50, Permissions{true, true, true, true, true, true, true});
    state_.set_channel_flags(true, true);
    auto s = state_.disconnect_session();
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->secure_session_id.has_value());
    EXPECT_EQ(s->permissions, Permissions{});
    EXPECT_FALSE(s->channel_encrypted || s->screen_sharing);
    ASSERT_TRUE(state_.offer_connection_request(item("r2")));
    ASSERT_TRUE(state_.reject_connection_request().has_value());

    auto events = logs.fields("security.log");
    // Accepting, disconnecting and rejecting write one event each. Offers, the recorded session
    // and the channel flags add none to this log.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].find("message")->text(),
              "connection request accepted; granted permissions apply after encrypted channel");
    EXPECT_EQ(events[0].find("request_id")->text(), "req-9");
    EXPECT_FALSE(events[0].find("test_only")->as_bool());
    EXPECT_EQ(events[1].find("message")->text(), "session disconnected; session token rotated");
    EXPECT_EQ(events[1].find("request_id")->text(), "req-9");
    // The snapshot was returned by the disconnect, so the logged fingerprint is that of the new
    // token, not of the one just replaced.
    EXPECT_EQ(events[1].find("session_fingerprint")->text(), s->session_token_fingerprint);
    EXPECT_EQ(events[2].find("message")->text(), "connection request rejected");
    EXPECT_EQ(events[2].find("request_id")->text(), "r2");
  }
}

TEST(ConnectionStateInit, LoadsIdentityOrPassesItsError) {
  testing::TempDir tmp;
  const auto& dir = tmp.path();
  // One protector serves every start, so the second call reads the file with the same protector
  // that wrote it.
  platform::FakeDataProtector protector;
  auto first = init_connection_state(dir / "device-identity.json", protector);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->client_status_snapshot().identity_source, "created");
  auto second = init_connection_state(dir / "device-identity.json", protector);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->client_status_snapshot().identity_source, "loaded");
  EXPECT_EQ(second->identity_public_key_hex(), first->identity_public_key_hex());
  // Each start draws its own session token.
  EXPECT_NE(second->client_status_snapshot().session_token_fingerprint,
            first->client_status_snapshot().session_token_fingerprint);

  // Valid JSON without any field. The start must fail and pass the error on; quietly creating a
  // new identity would give the device another key.
  testing::write_file(dir / "device-identity.json", "{}");
  auto broken = init_connection_state(dir / "device-identity.json", protector);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), AuthError::identity_corrupt("missing field `version`"));
}

}  // namespace
}  // namespace hv::authentication
