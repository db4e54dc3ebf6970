// Unattended access on the host: the admission rule, the verification of the operator's
// credentials, the limit on failures and the wait for the credentials.
#include "desktop/session/unattended_access.hpp"

#include <gtest/gtest.h>

#include "authentication/unattended.hpp"
#include "desktop/link/link_records.hpp"
#include "desktop/session/host_decisions.hpp"
#include "desktop/state/session_notice.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Puts the four byte tag RUA1 before the text and does not check what follows, so tests can also
// build messages with broken or empty JSON.
Bytes rua1(std::string_view json) {
  const std::string text = "RUA1" + std::string(json);
  return Bytes(text.begin(), text.end());
}

// The JSON comes from auth_message_to_json, so field names and escaping follow the program's own
// writer.
Bytes login(std::string_view user, std::string_view password) {
  return rua1(auth_message_to_json({std::string(user), std::string(password)}));
}

// Works on a bare runtime without the application state. Time is passed in as now_, so deadlines
// and ages are exact and no test has to sleep.
class UnattendedRuntimeTest : public ::testing::Test {
 protected:
  UnattendedRuntimeTest() {
    runtime_.store.path = dir_ / "unattended.json";
    // 8 KiB, one pass and one lane keep the password hash cheap, as credentials are set anew for
    // each test and checked many times.
    runtime_.store.params = {.memory_kib = 8, .passes = 1, .lanes = 1};
    EXPECT_TRUE(
        authentication::set_unattended_credentials(runtime_.store, "destek", "gizli-parola"));
  }
  void wait_for(std::string_view session_id, std::string_view label) {
    begin_unattended_wait(runtime_, session_id, label, unattended_permissions(), now_);
  }
  Verification verify(const Bytes& message, std::string_view session_id = "sid-1") {
    return verify_unattended_message(runtime_, session_id, message, now_, 1234);
  }

  core::test_support::TempDir dir_;
  UnattendedRuntime runtime_;
  // Starting 10,000 s after the clock's zero leaves room to subtract: now_ - 600s is still a
  // positive time.
  steady::time_point now_ = steady::time_point{} + 10'000s;
};

TEST_F(UnattendedRuntimeTest, LabelsAreUnattendedOnlyWithTheWholePrefix) {
  struct Case {
    std::string_view label;
    bool unattended;
  };
  // The blank after the bracket belongs to the prefix. "[Gözetimsiz] " alone therefore counts,
  // while the same text without the blank does not, nor does the prefix further along in a label.
  const Case cases[] = {{"[Gözetimsiz] Ayşe · Ofis", true}, {"[Gözetimsiz] ", true},
                        {"[Gözetimsiz]Ayşe", false},        {"[Gözetimsiz]", false},
                        {"Ayşe [Gözetimsiz] ", false},      {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_unattended_label(c.label), c.unattended);
  }
}

TEST_F(UnattendedRuntimeTest, CredentialsAreCheckedOnceForTheWaitingSession) {
  struct Case {
    std::string name;
    Bytes message;
    std::string_view session_id;
    VerifyOutcome outcome;
    std::size_t failures_after;
  };
  const Case cases[] = {
      {"right", login("destek", "gizli-parola"), "sid-1", VerifyOutcome::Verified, 0},
      {"wrong password", login("destek", "yanlis"), "sid-1", VerifyOutcome::Failed, 1},
      {"wrong user", login("baskasi", "gizli-parola"), "sid-1", VerifyOutcome::Failed, 1},
      {"unreadable", rua1("{\"username\":"), "sid-1", VerifyOutcome::Failed, 1},
      {"magic only", rua1(""), "sid-1", VerifyOutcome::Failed, 1},
      {"other session", login("destek", "gizli-parola"), "sid-2", VerifyOutcome::Ignored, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one runtime. Without clearing it the failures would add up, and the second
    // wrong login would show 2 instead of 1.
    runtime_.failed_attempts.clear();
    runtime_.notice.reset();
    wait_for("sid-1", "[Gözetimsiz] Ayşe · Ofis");
    const Verification v = verify(c.message, c.session_id);
    EXPECT_EQ(v.outcome, c.outcome);
    EXPECT_EQ(runtime_.failed_attempts.size(), c.failures_after);
    // Both success and failure use up the wait, so an operator gets one try for each session. A
    // message for another session leaves the wait open and costs no failure.
    EXPECT_EQ(runtime_.pending.has_value(), c.outcome == VerifyOutcome::Ignored);
    if (c.outcome == VerifyOutcome::Verified) {
      ASSERT_TRUE(v.notice);
      EXPECT_EQ(v.notice->label, "Ayşe · Ofis") << "shown without the prefix";
      EXPECT_EQ(v.notice->session_id, "sid-1");
      EXPECT_EQ(v.permissions, unattended_permissions());
      // Unattended access grants no admin right, even with the correct password.
      EXPECT_FALSE(v.permissions.admin);
    } else {
      EXPECT_FALSE(runtime_.notice);
    }
  }
  // Once answered nothing waits any more: a second message changes nothing.
  wait_for("sid-1", "x");
  EXPECT_EQ(verify(login("destek", "gizli-parola")).outcome, VerifyOutcome::Verified);
  // A wrong password would normally count as a failure. With the wait already used up it is
  // ignored, so the list of failures stays empty.
  EXPECT_EQ(verify(login("destek", "yanlis")).outcome, VerifyOutcome::Ignored);
  EXPECT_TRUE(runtime_.failed_attempts.empty());
}

// Once the 45 s have passed, even the right credentials are not checked: the wait ends
// as a failure, whether or not the worker loop got to it first.
TEST_F(UnattendedRuntimeTest, CredentialsAfterTheDeadlineAreNotAccepted) {
  struct Case {
    std::chrono::milliseconds after;
    VerifyOutcome outcome;
  };
  // The limit itself is already too late: 44,999 ms is accepted and 45,000 ms has expired.
  const Case cases[] = {{44'999ms, VerifyOutcome::Verified},
                        {45'000ms, VerifyOutcome::Expired},
                        {60'000ms, VerifyOutcome::Expired}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    runtime_.failed_attempts.clear();
    runtime_.notice.reset();
    wait_for("sid-1", "[Gözetimsiz] x");
    const Verification v = verify_unattended_message(
        runtime_, "sid-1", login("destek", "gizli-parola"), now_ + c.after, 1234);
    EXPECT_EQ(v.outcome, c.outcome);
    // A late login counts as a failure although its credentials are right, and it leaves no
    // notice.
    const bool late = c.outcome == VerifyOutcome::Expired;
    EXPECT_EQ(runtime_.notice.has_value(), !late);
    EXPECT_EQ(runtime_.failed_attempts.size(), late ? 1u : 0u);
    EXPECT_FALSE(runtime_.pending);
  }
}

TEST_F(UnattendedRuntimeTest, VerifiedLoginForgetsEarlierFailures) {
  // Both failures are only seconds old, so they cannot have dropped out by age: the successful
  // login removes them.
  runtime_.failed_attempts = {now_ - 5s, now_ - 1s};
  wait_for("sid-1", "[Gözetimsiz] x");
  EXPECT_EQ(verify(login("destek", "gizli-parola")).outcome, VerifyOutcome::Verified);
  EXPECT_TRUE(runtime_.failed_attempts.empty());
}

TEST_F(UnattendedRuntimeTest, FailuresCountForTenMinutes) {
  // An entry exactly 600 s old no longer counts, so two of the three remain. One second later the
  // 599 s entry reaches 600 s and drops out too, leaving one.
  runtime_.failed_attempts = {now_ - 600s, now_ - 599s, now_ - 10s};
  EXPECT_EQ(count_recent_failures(runtime_, now_), 2u);
  // Counting also removes the old entries from the list, so the call changes the runtime it is
  // given.
  EXPECT_EQ(runtime_.failed_attempts.size(), 2u) << "the old entry is gone";
  EXPECT_EQ(count_recent_failures(runtime_, now_ + 1s), 1u);
}

// The wait for credentials and the lock-out, through the application state.
class UnattendedStateTest : public ::testing::Test {
 protected:
  UnattendedStateTest() {
    auto runtime = t_.s().unattended.lock();
    (*runtime)->store.path = dir_ / "unattended.json";
    (*runtime)->store.params = {.memory_kib = 8, .passes = 1, .lanes = 1};
    EXPECT_TRUE(
        authentication::set_unattended_credentials((*runtime)->store, "destek", "gizli-parola"));
  }
  // Declared before the application so that it is destroyed after it, and the store's directory
  // exists for as long as the application does.
  core::test_support::TempDir dir_;
  testing::TestApp t_;
};

TEST_F(UnattendedStateTest, WaitRunsOutAfterFortyFiveSecondsAndCountsAsAFailure) {
  auto& clock = testing::test_clock();
  {
    // Locked in its own block, since unattended_wait_expired below reaches the same runtime
    // through the application state.
    auto runtime = t_.s().unattended.lock();
    begin_unattended_wait(**runtime, "sid-1", "[Gözetimsiz] x", unattended_permissions(),
                          clock.monotonic());
  }
  clock.advance(44'999ms);
  EXPECT_FALSE(unattended_wait_expired(t_.s(), "sid-1"));
  clock.advance(1ms);
  // Asked once the deadline has been reached, so only the other session id can make it false. It
  // must not use up the wait, which the next call still finds.
  EXPECT_FALSE(unattended_wait_expired(t_.s(), "sid-other"));
  EXPECT_TRUE(unattended_wait_expired(t_.s(), "sid-1"));
  EXPECT_FALSE(unattended_wait_expired(t_.s(), "sid-1")) << "counted once";
  auto runtime = t_.s().unattended.lock();
  EXPECT_EQ((*runtime)->failed_attempts.size(), 1u);
  EXPECT_FALSE((*runtime)->pending);
}

TEST_F(UnattendedStateTest, FiveFailuresLockOutUntilTheOldestIsTenMinutesOld) {
  auto& clock = testing::test_clock();
  const auto start = clock.monotonic();
  {
    auto runtime = t_.s().unattended.lock();
    // Four failures, at start to start + 3 s, are one short of the limit. The fifth, added below,
    // locks the device out.
    for (int i = 0; i < 4; ++i) (*runtime)->failed_attempts.push_back(start + i * 1s);
  }
  EXPECT_FALSE(unattended_status(t_.s(), false)->locked_out);
  (*t_.s().unattended.lock())->failed_attempts.push_back(start + 4s);
  // The second argument comes back as the autostart field; the other fields are taken from the
  // runtime.
  auto status = unattended_status(t_.s(), true);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->locked_out);
  EXPECT_TRUE(status->enabled);
  EXPECT_TRUE(status->autostart);
  EXPECT_EQ(status->username, "destek");
  // A locked-out device leaves unattended requests to its user: no server is asked.
  try_unattended_accept(t_.handle(), {"r1", "[Gözetimsiz] x", 5, false});
  // The flag is false while a session waits for credentials, so finding it still true shows that
  // no such wait was begun.
  EXPECT_TRUE(t_.s().session.unattended_verified->load());
  // The clock now stands at start + 600 s, so the first failure has just aged out. Four remain,
  // which is below the limit, and the lock-out ends without a successful login.
  clock.advance(600s);
  EXPECT_FALSE(unattended_status(t_.s(), false)->locked_out);
}

// The user's Accept while an at-once accepted session waits for its credentials is
// refused, and releases nothing of the session on its way.
TEST_F(UnattendedStateTest, LateAcceptDuringTheWaitReleasesNothing) {
  testing::bring_host_to(t_.s(), testing::HostStage::Session);
  SessionState& s = t_.s().session;
  // Together with the wait begun below, this sets up by hand the state of a session accepted at
  // once whose operator has not logged in yet.
  s.unattended_verified->store(false);
  {
    auto runtime = t_.s().unattended.lock();
    begin_unattended_wait(**runtime, "sid-1", "[Gözetimsiz] x", unattended_permissions(),
                          testing::test_clock().monotonic());
  }
  // Mouse control is asked for on purpose: had the Accept gone through, mouse_enabled would show
  // it.
  EXPECT_FALSE(accept_connection(t_.handle(), Permissions{.screen = true, .mouse = true}));
  EXPECT_FALSE(s.unattended_verified->load()) << "the stream was released";
  EXPECT_FALSE(s.mouse_enabled->load());
  auto runtime = t_.s().unattended.lock();
  ASSERT_TRUE((*runtime)->pending) << "the wait for credentials goes on";
  EXPECT_EQ((*runtime)->pending->session_id, "sid-1");
}

TEST_F(UnattendedStateTest, CommandsRefuseWithoutConsentOrWhenPoisoned) {
  // The credentials are acceptable here, so the missing consent is the only ground for refusal.
  EXPECT_EQ(store_unattended_credentials(t_.s(), "destek", "gizli-parola", false).error(),
            kUnattendedConsentNeeded);
  // Consent is given this time and "kisa" has four characters, two short of the minimum, so the
  // length alone decides.
  EXPECT_EQ(store_unattended_credentials(t_.s(), "destek", "kisa", true).error(),
            "Şifre en az 6 karakter olmalı.");
  ASSERT_TRUE(clear_unattended_access(t_.s()));
  EXPECT_FALSE(unattended_status(t_.s(), false)->enabled);
  // Done last, because from here on the commands answer that the state is busy and no longer read
  // or change it.
  t_.s().unattended.poison();
  EXPECT_EQ(unattended_status(t_.s(), false).error(), kUnattendedBusy);
  EXPECT_EQ(clear_unattended_access(t_.s()).error(), kUnattendedBusy);
  EXPECT_FALSE(get_unattended_notice(t_.s()));
}

}  // namespace
}  // namespace hv::desktop
