// The host's permission rules: what the accept command makes of the user's choice and
// what the host grants when the server answers.
#include "desktop/session/host_decisions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "authentication/channel_crypto.hpp"
#include "desktop/session/host_worker.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

// Seven flags in declared order: screen mouse keyboard files clipboard chat admin.
Permissions flags(std::string_view bits) {
  Permissions p;
  for (std::size_t i = 0; i < authentication::kPermissionKeys.size(); ++i) {
    authentication::permission_at(p, i) = bits[i] == '1';
  }
  return p;
}

TEST(HostDecisionsPermissions, AcceptCommandReadsTheUsersChoice) {
  struct Case {
    std::optional<std::string_view> chosen;
    std::string_view granted;
  };
  const Case cases[] = {
      {std::nullopt, "1000000"},  // no choice: the screen alone
      {"0000001", "0000000"},     // admin alone grants nothing
      {"1000001", "1000001"},     // with the screen, admin stays
      {"0100000", "1100000"},     // mouse brings the screen
      {"0000010", "1000010"},     // chat brings the screen
      {"1000000", "1000000"},    {"0000000", "0000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.value_or("none"));
    std::optional<Permissions> chosen;
    if (c.chosen) chosen = flags(*c.chosen);
    EXPECT_EQ(normalize_accept_permissions(chosen), flags(c.granted));
  }
}

TEST(HostDecisionsPermissions, GrantIsNeverWiderThanUserOrServer) {
  struct Case {
    std::string_view chosen, answered, granted;
  };
  const Case cases[] = {
      {"1111110", "1111111", "1111110"},  // the server cannot add admin
      {"1100000", "1111110", "1100000"},  // nor anything the user left off
      {"1111110", "1000000", "1000000"},  // the server narrows
      {"0000000", "1111111", "0000000"},
      {"1010010", "0010000", "1010000"},  // keyboard on both: the screen comes along
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chosen) + " / " + std::string(c.answered));
    EXPECT_EQ(permission_intersection(flags(c.chosen), flags(c.answered)), flags(c.granted));
  }
}

TEST(HostDecisionsPermissions, LiveFlagsFollowTheGrant) {
  testing::TestApp t;
  SessionState& s = t.s().session;
  set_live_permissions(s, flags("0011010"));
  EXPECT_TRUE(s.screen_enabled->load());
  EXPECT_FALSE(s.mouse_enabled->load());
  EXPECT_TRUE(s.keyboard_enabled->load());
  EXPECT_TRUE(s.files_enabled->load());
  EXPECT_FALSE(s.clipboard_enabled->load());
  EXPECT_TRUE(s.chat_enabled->load());
  set_live_permissions(s, Permissions{});
  for (const auto* flag : s.live_permission_flags()) EXPECT_FALSE((*flag)->load());
  EXPECT_FALSE(s.screen_enabled->load());
}

TEST(HostDecisionsCommands, RefusalsWithoutAServerCall) {
  testing::TestApp t;
  // No request: nothing to decide, and no server is asked (none is configured).
  EXPECT_EQ(reject_connection(t.handle()).error(), "Bekleyen bağlantı isteği yok.");
  EXPECT_EQ(disconnect_connection(t.handle()).error(), "Kabul edilmiş bir oturum yok.");
  EXPECT_EQ(update_connection_permissions(t.handle(), flags("1100000")).error(), kNoOpenSession);
  EXPECT_FALSE(has_hosted_session(t.s()));
  testing::bring_host_to(t.s(), testing::HostStage::Session);
  EXPECT_TRUE(has_hosted_session(t.s()));
  testing::TestApp viewer_only(core::AppKind::Viewer);
  EXPECT_FALSE(has_hosted_session(viewer_only.s()));
}

// A device in a session as operator has no hosted request: the host's commands refuse
// and leave the operator session's shared state (worker, channel, flags) as it is.
TEST(HostDecisionsCommands, RefusalsLeaveAnOperatorSessionAlone) {
  testing::TestApp t;
  SessionState& s = t.s().session;
  const SharedFlag receive_stop = make_shared_flag(false);
  **s.session_stop.lock() = receive_stop;
  **s.secure_channel.lock() = new_secure_channel(
      "sid-op", authentication::generate_ephemeral_keypair(), s.relay_bridge, Role::Viewer);
  s.files_enabled->store(true);
  s.chat_enabled->store(true);

  EXPECT_EQ(disconnect_connection(t.handle()).error(), "Kabul edilmiş bir oturum yok.");
  EXPECT_EQ(reject_connection(t.handle()).error(), "Bekleyen bağlantı isteği yok.");
  EXPECT_EQ(accept_connection(t.handle(), std::nullopt).error(), "Bekleyen bağlantı isteği yok.");

  EXPECT_FALSE(receive_stop->load()) << "the operator's receive thread was stopped";
  EXPECT_EQ(**s.session_stop.lock(), receive_stop);
  auto channel = s.secure_channel.lock();
  ASSERT_TRUE(**channel) << "the operator's channel was dropped";
  EXPECT_EQ((**channel)->session_id, "sid-op");
  EXPECT_TRUE(s.files_enabled->load());
  EXPECT_TRUE(s.chat_enabled->load());
  EXPECT_TRUE(t.events->events().empty());
}

// A decision applies to the request it was shown for and to no other.
TEST(HostDecisionsCommands, DecisionForAnotherRequestIsRefused) {
  testing::TestApp t;
  testing::bring_host_to(t.s(), testing::HostStage::Pending);  // request "r1"
  EXPECT_EQ(accept_connection(t.handle(), std::nullopt, "r0").error(), kRequestWithdrawn);
  EXPECT_EQ(reject_connection(t.handle(), "r0").error(), kRequestWithdrawn);
  auto status = get_client_status(t.s());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "incoming") << "the request there now is still to be decided";
  EXPECT_FALSE(t.s().session.screen_enabled->load());
}

// The session watch when the server cannot be asked (no server configured here): only
// the session's own expiry can end it, and an expiry of 0 means it has none.
TEST(HostWorkerWatch, UnknownServerAnswerLeavesOnlyTheExpiry) {
  struct Case {
    const char* name;
    std::uint64_t expiry_unix_ms;  // 0: none
    bool ends;
  };
  const std::uint64_t now = testing::test_clock().unix_ms();
  const Case cases[] = {
      {"no expiry", 0, false},
      {"expiry ahead", now + 60'000, false},
      {"expiry passed, no link", now - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp t;
    testing::bring_host_to(t.s(), testing::HostStage::Accepted);
    (*lock_client_state(t.s()))
        ->record_secure_session("sid-1", c.expiry_unix_ms, Permissions{.screen = true});
    HostLoop loop;
    run_client_cycle(t.handle(), loop);
    EXPECT_EQ(has_hosted_session(t.s()), !c.ends);
    const auto events = t.events->events();
    const bool ended_event = std::ranges::any_of(events, [](const auto& e) {
      return e.name == "session-ended" && e.payload == R"({"reason":"expired"})";
    });
    EXPECT_EQ(ended_event, c.ends);
    EXPECT_EQ(loop.cycle, 1u);
  }
}

}  // namespace
}  // namespace hv::desktop
