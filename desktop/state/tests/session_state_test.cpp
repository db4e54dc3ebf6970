/*
 * Checks the life of SessionState: its starting values, what a reset clears or keeps, and how the
 * relay ticket, the worker claim and the secure channel slot behave. Threads hold shared pointers
 * to the flags, settings and bridge, so a reset has to change the objects in place and not swap
 * them. The channel can be taken out of its slot for a set-up step and returned later, and a
 * teardown in between has to win. Poisoned locks are set on purpose to see which operations skip
 * them.
 */
#include "desktop/state/session_state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "authentication/channel_crypto.hpp"
#include "testing/link_pair.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

using testing::test_clock;
using testing::TestApp;

// The values a session starts from, which a reset brings back.
void expect_reset_members_at_start(SessionState& s) {
  for (const SharedFlag* flag : s.live_permission_flags()) EXPECT_FALSE((*flag)->load());
  // Unlike the permission flags, this one rests at true, so a reset has to set it and not clear
  // it.
  EXPECT_TRUE(s.unattended_verified->load());
  // The first star opens the lock result and the second reaches the guarded value; here the slot
  // itself must hold no flag.
  EXPECT_EQ(**s.session_stop.lock(), nullptr);
  EXPECT_EQ(**s.capture_settings->lock(), screen_capture::default_capture_settings());
  EXPECT_FALSE(s.relay_bridge->relay_link_active());
  EXPECT_FALSE(**s.secure_channel.lock());
}

const screen_capture::LinkStats kFigures{
    .rtt_ms = 40, .fps = 30, .kbps = 2500, .frame_delay_ms = 80, .loss_pct = 2};

// Fills every member the way a running session does; the stop flag is the worker's.
SharedFlag run_a_session(SessionState& s, const AppHandle& app) {
  for (const SharedFlag* flag : s.live_permission_flags()) (*flag)->store(true);
  s.unattended_verified->store(false);
  // The caller gets its own copy of the flag, because a reset empties the slot and the flag could
  // not be read through it afterwards.
  SharedFlag stop = make_shared_flag(false);
  **s.session_stop.lock() = stop;
  (*s.capture_settings->lock())->quality = 40;
  s.link_activity->last_message_unix_ms = 1234;
  s.link_activity->bye_received = true;
  **s.secure_channel.lock() = new_secure_channel(
      "sid-1", authentication::generate_ephemeral_keypair(), s.relay_bridge, relay::Role::Client);
  s.remember_relay_ticket("sid-1", "ticket-1");
  **s.session_log.lock() = SessionLogRecord{test_clock().monotonic(), WeakAppHandle(app), "host"};
  **s.stream_stats.lock() = kFigures;
  return stop;
}

TEST(SessionState, StartsEmptyOrOff) {
  SessionState s;
  expect_reset_members_at_start(s);
  EXPECT_EQ(s.link_activity->last_message_unix_ms.load(), 0u);
  EXPECT_FALSE(s.link_activity->bye_received.load());
  EXPECT_FALSE(**s.relay_ticket.lock());
  EXPECT_FALSE(**s.session_log.lock());
  EXPECT_FALSE(**s.stream_stats.lock());
}

// Three things are checked after a reset: the members are back at their start, the shared objects
// are still the same ones, and the values needed after the session's end have survived.
TEST(SessionState, ResetEndsTheSessionAndKeepsWhatIsReadAfterIt) {
  TestApp t;
  SessionState& s = t.s().session;
  const SharedFlag stop = run_a_session(s, t.handle());
  // What the session's threads hold.
  const auto flags = s.live_permission_flags();
  // Copies of the shared pointers, not of the booleans, so that the comparison below is about
  // identity.
  const std::array held_flags{*flags[0], *flags[1], *flags[2], *flags[3], *flags[4]};
  const SharedFlag verified = s.unattended_verified;
  const auto settings = s.capture_settings;
  const auto activity = s.link_activity;
  const auto bridge = s.relay_bridge;

  s.reset();
  expect_reset_members_at_start(s);
  // The slot is empty by now, yet the worker's copy must have been set to true first; otherwise
  // the worker would never learn of the end.
  EXPECT_TRUE(stop->load()) << "the worker is told to stop";

  // A replaced flag would also read false, but a thread holding the old one would go on seeing its
  // permission granted.
  for (std::size_t i = 0; i < held_flags.size(); ++i) {
    EXPECT_EQ(*s.live_permission_flags()[i], held_flags[i]) << "permission flag " << i;
  }
  EXPECT_EQ(s.unattended_verified, verified);
  EXPECT_EQ(s.capture_settings, settings);
  EXPECT_EQ(s.link_activity, activity);
  EXPECT_EQ(s.relay_bridge, bridge);

  // The ticket, the last stream figures and the link activity outlive the reset, with the values
  // run_a_session gave them.
  EXPECT_EQ(s.relay_ticket_for("sid-1"), "ticket-1");
  EXPECT_EQ(**s.stream_stats.lock(), kFigures);
  EXPECT_EQ(s.link_activity->last_message_unix_ms.load(), 1234u);
  EXPECT_TRUE(s.link_activity->bye_received.load());
  EXPECT_TRUE(**s.session_log.lock()) << "only the session log takes its record out";
}

// Each case poisons one member of a filled session. The reset must leave that member's value as it
// was and still carry out the steps after it.
TEST(SessionState, ResetSkipsAPoisonedMemberAndGoesOn) {
  const struct {
    const char* name;
    std::function<void(SessionState&)> poison;
    std::function<void(SessionState&)> expect_untouched;
  } cases[] = {
      {"stop flag slot", [](SessionState& s) { s.session_stop.poison(); },
       [](SessionState& s) { EXPECT_FALSE((*s.session_stop.lock_ignoring_poison())->load()); }},
      {"capture settings", [](SessionState& s) { s.capture_settings->poison(); },
       [](SessionState& s) { EXPECT_EQ(s.capture_settings->lock_ignoring_poison()->quality, 40); }},
      {"secure channel", [](SessionState& s) { s.secure_channel.poison(); },
       [](SessionState& s) { EXPECT_TRUE(s.secure_channel.lock_ignoring_poison()->has_value()); }},
  };
  // A fresh app for each case keeps the poison of one case out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    SessionState& s = t.s().session;
    run_a_session(s, t.handle());
    c.poison(s);
    s.reset();
    // The check reads past the poison: an untouched stop flag is still false, the quality is still
    // 40 and the channel is still in its slot.
    c.expect_untouched(s);
    for (const SharedFlag* flag : s.live_permission_flags()) EXPECT_FALSE((*flag)->load());
    EXPECT_TRUE(s.unattended_verified->load()) << "the last step still runs";
  }
}

// One pair of session id and ticket is held at a time. A new ticket replaces the pair, a missing
// one changes nothing, and the id must match exactly, including upper and lower case.
TEST(SessionState, RelayTicketKeepsTheNewestPairForItsExactSessionId) {
  SessionState s;
  EXPECT_EQ(s.relay_ticket_for("sid-1"), std::nullopt);
  s.remember_relay_ticket("sid-1", "ticket-1");
  s.remember_relay_ticket("sid-2", std::nullopt);
  EXPECT_EQ(s.relay_ticket_for("sid-1"), "ticket-1") << "an absent ticket keeps the pair";
  EXPECT_EQ(s.relay_ticket_for("SID-1"), std::nullopt);
  EXPECT_EQ(s.relay_ticket_for("sid-2"), std::nullopt);
  s.remember_relay_ticket("sid-2", "ticket-2");
  // Storing the pair for sid-2 pushed out the one for sid-1.
  EXPECT_EQ(s.relay_ticket_for("sid-1"), std::nullopt);
  EXPECT_EQ(s.relay_ticket_for("sid-2"), "ticket-2");
  s.relay_ticket.poison();
  s.remember_relay_ticket("sid-3", "ticket-3");
  // Once the lock is poisoned, the pair stored earlier is no longer handed out.
  EXPECT_EQ(s.relay_ticket_for("sid-2"), std::nullopt);
}

// At quit the running session thread is stopped, and a set-up step that was under way
// then cannot start another one for its sealed channel.
TEST(SessionState, ClosedWorkersStopTheRunningOneAndRefuseLaterClaims) {
  SessionState s;
  auto channel = new_secure_channel("sid-1", authentication::generate_ephemeral_keypair(),
                                    s.relay_bridge, relay::Role::Client);
  // The channel counts as set up once it has a key; the claim below is made for such a channel.
  channel.key = authentication::Secret32{};
  **s.secure_channel.lock() = std::move(channel);
  const SharedFlag running = make_shared_flag(false);
  ASSERT_TRUE(s.claim_worker("sid-1", running));

  s.close_workers();
  EXPECT_TRUE(running->load());
  EXPECT_FALSE(s.worker_running());
  const SharedFlag late = make_shared_flag(false);
  // The same session id was accepted before the close, and the flag is a new one, so closing is
  // what makes the difference.
  EXPECT_FALSE(s.claim_worker("sid-1", late));
  EXPECT_FALSE(s.worker_running());
}

// A set-up step runs on the channel out of its slot; what the slot shows meanwhile and
// what the step's end leaves, with and without a teardown during the step.
TEST(SessionChannelSlot, SetUpStepRunsOutsideTheSlot) {
  struct Case {
    const char* name;
    bool teardown_during_step;
  };
  const Case cases[] = {{"session goes on", false}, {"session ended during the step", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState s;
    **s.secure_channel.lock() = new_secure_channel(
        "sid-1", authentication::generate_ephemeral_keypair(), s.relay_bridge, relay::Role::Client);
    // A refused take must leave the channel in place, since the take for the right id follows
    // directly.
    EXPECT_FALSE(s.take_channel("sid-2")) << "another session's channel is not taken";

    auto taken = s.take_channel("sid-1");
    ASSERT_TRUE(taken);
    {
      // While the step runs the slot is free and reads as "not set up yet".
      auto slot = s.secure_channel.lock();
      // The guard lives only in this inner block, so the slot is unlocked again before the next
      // take_channel.
      ASSERT_TRUE(slot && **slot);
      EXPECT_EQ((**slot)->session_id, "sid-1");
      EXPECT_FALSE((**slot)->key);
    }
    EXPECT_FALSE(s.take_channel("sid-1")) << "the stand-in is no channel to set up";
    // The teardown comes before the link is installed, so the reset cannot have cleared that link.
    // It is left to return_channel to do so.
    if (c.teardown_during_step) s.reset();
    // The step installs a link (as a transport selection does) and derives the key.
    auto pair = testing::direct_pair("sid-1");
    ASSERT_TRUE(pair.host);
    ASSERT_TRUE(taken->bridge->install_relay_link(pair.host));
    taken->key = authentication::Secret32{};
    // Copied now because the channel is moved away in the next step; the public key later shows
    // that the same channel came back.
    const std::string public_hex = taken->keys.public_hex;

    // The answer tells the step whether its session still exists: true puts the channel back,
    // false means the result was dropped.
    EXPECT_EQ(s.return_channel(std::move(*taken)), !c.teardown_during_step);
    auto slot = s.secure_channel.lock();
    if (c.teardown_during_step) {
      EXPECT_FALSE(**slot);
      // The channel's bridge is the one the session state holds, so a link left on it would reach
      // into the next session.
      EXPECT_FALSE(s.relay_bridge->relay_link_active());
    } else {
      ASSERT_TRUE(**slot);
      EXPECT_EQ((**slot)->keys.public_hex, public_hex);
      EXPECT_TRUE((**slot)->key);
      EXPECT_TRUE(s.relay_bridge->relay_link_active());
      // Takes down the link that this case leaves active, before the state and the link pair go
      // out of scope.
      s.relay_bridge->clear_relay_link();
    }
  }
}

}  // namespace
}  // namespace hv::desktop
