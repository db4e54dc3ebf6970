#include "desktop/session/worker_pacing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;

// What a worker loop finds at each of its looks at the peer, with the session's thread
// running and the peer's messages noted as its receive thread notes them.
class PeerSilenceWatch {
 public:
  PeerSilenceWatch() { start_session(); }

  void start_session() {
    auto slot = session_.session_stop.lock();
    **slot = make_shared_flag(false);
  }
  void stop_session() { session_.stop_worker(); }
  // The loop starts the session's thread and watches from then on.
  void thread_started() {
    message();
    silence_.watch_from(session_, now_);
  }
  void pass(std::chrono::milliseconds d) { now_ += d; }
  void message() { session_.link_activity->last_message_unix_ms.store(++message_time_); }
  bool gone_silent() { return silence_.gone_silent(session_, now_, kLimit, "peer silent"); }
  bool end_was_loss() { return silence_.ended_after_silence(session_, now_, kLimit); }

  static constexpr std::chrono::milliseconds kLimit = 20s;

 private:
  SessionState session_;
  PeerSilence silence_;
  std::chrono::steady_clock::time_point now_{};
  std::uint64_t message_time_ = 1'700'000'000'000;
};

// Each step: time passes, the peer's messages are read (or not), then the loop looks.
struct Step {
  std::chrono::milliseconds after;
  int messages;
  enum class Look { GoneSilent, EndWasLoss, NewSession, ThreadStarted } look;
  bool expected;
};
using Look = Step::Look;

struct SilenceCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(PeerSilence, TellsASilenceAndAnEndAfterOne) {
  const SilenceCase cases[] = {
      {"a peer heard every second",
       {{1s, 1, Look::GoneSilent, false},
        {1s, 1, Look::GoneSilent, false},
        {1s, 1, Look::EndWasLoss, false}}},
      {"silent for the limit",
       {{1s, 1, Look::GoneSilent, false},
        {19s, 0, Look::GoneSilent, false},
        {1s, 0, Look::GoneSilent, true}}},
      {"silent for half the limit when the end is found",
       {{1s, 1, Look::GoneSilent, false}, {10s, 0, Look::EndWasLoss, true}}},
      {"a message just before the limit",
       {{1s, 1, Look::GoneSilent, false},
        {19s, 1, Look::GoneSilent, false},
        {1s, 0, Look::GoneSilent, false}}},
      // This program stood still: on waking its receive thread read what waited, the bye
      // among it, before the loop's first look.
      {"a stall, the bye read before the first look",
       {{1s, 1, Look::GoneSilent, false},
        {34s, 3, Look::GoneSilent, false},
        {5ms, 0, Look::EndWasLoss, true}}},
      // ... or what waited came in over two looks, the bye at the second.
      {"a stall, the bye read after the first look",
       {{1s, 1, Look::GoneSilent, false},
        {34s, 2, Look::GoneSilent, false},
        {1s, 1, Look::GoneSilent, false},
        {5ms, 0, Look::EndWasLoss, true}}},
      // ... also when it stood still before its loop looked once at the new session.
      {"a stall just after the session's thread started",
       {{1s, 0, Look::ThreadStarted, false},
        {34s, 3, Look::GoneSilent, false},
        {5ms, 0, Look::EndWasLoss, true}}},
      {"silent for the limit from the session thread's start",
       {{1s, 0, Look::ThreadStarted, false}, {20s, 0, Look::GoneSilent, true}}},
      {"a short silence before the end",
       {{1s, 1, Look::GoneSilent, false},
        {9s, 1, Look::GoneSilent, false},
        {5ms, 0, Look::EndWasLoss, false}}},
      {"a long silence that ended long before the end",
       {{1s, 1, Look::GoneSilent, false},
        {12s, 1, Look::GoneSilent, false},
        {5s, 1, Look::GoneSilent, false},
        {5s, 1, Look::GoneSilent, false},
        {5ms, 0, Look::EndWasLoss, false}}},
      {"the latest long silence counts",
       {{1s, 1, Look::GoneSilent, false},
        {30s, 1, Look::GoneSilent, false},
        {12s, 1, Look::GoneSilent, false},
        {9s, 1, Look::EndWasLoss, true}}},
      {"a new session forgets the silence of the one before",
       {{1s, 1, Look::GoneSilent, false},
        {34s, 1, Look::GoneSilent, false},
        {0s, 0, Look::NewSession, false},
        {1s, 1, Look::GoneSilent, false},
        {5ms, 0, Look::EndWasLoss, false}}},
  };
  for (const SilenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSilenceWatch watch;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      watch.pass(step.after);
      for (int m = 0; m < step.messages; ++m) watch.message();
      switch (step.look) {
        case Look::GoneSilent:
          EXPECT_EQ(watch.gone_silent(), step.expected);
          break;
        case Look::EndWasLoss:
          EXPECT_EQ(watch.end_was_loss(), step.expected);
          break;
        case Look::NewSession:
          watch.stop_session();
          EXPECT_FALSE(watch.gone_silent());
          watch.start_session();
          break;
        case Look::ThreadStarted:
          watch.stop_session();
          watch.start_session();
          watch.thread_started();
          break;
      }
    }
  }
}

}  // namespace
}  // namespace hv::desktop
