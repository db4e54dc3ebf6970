/*
 * Checks how one start of the program decides whether it is the instance, and what it tells a copy
 * that already runs. The first tests cover the key made from a folder and the lookup of switches.
 * The SingleInstanceAcquire tests then run acquire_single_instance against a fake registry and a
 * fake clock, so claims, signals and pauses can be counted without real waiting. The last tests
 * cover the other end, where a show request wakes a waiter that brings the main window forward.
 */
#include "desktop/program/single_instance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_single_instance.hpp"
#include "platform/fake/fake_window_shell.hpp"

namespace hv::desktop {
namespace {

using platform::FakeInstanceRegistry;

TEST(SingleInstanceKey, SipHashMatchesReferenceValues) {
  // The reference vector of SipHash-2-4: key 00..0f, message 00..0e.
  std::vector<std::uint8_t> msg(15);
  // Message byte i has the value i, so the message is 00 to 0e, fifteen bytes.
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
  // The two key halves are the bytes 00..07 and 08..0f read as little-endian numbers, hence
  // 0x0706050403020100 for the first.
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg),
            0xa129ca6149be45e5ULL);

  struct Case {
    const char* folder;
    const char* key;
  };
  // SipHash-1-3 with keys 0 of the text and 0xFF, as other implementations compute it.
  const Case cases[] = {
      {"/home/user/.local/share/velmarot", "7f94d357cad7f0df"},
      {"/root/.local/share/velmarot", "b5f99f6797de0214"},
      {"/HOME/User/.Local/Share/VELMAROT", "7f94d357cad7f0df"},
      {"", "30406ea523c53def"},
  };
  // The first and third folders differ only in letter case and share one key, so the text is
  // lower-cased before it is hashed. The empty folder has a key as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(instance_key(c.folder), c.key);
  }
}

TEST(SingleInstanceKey, FullUnicodeLowerCasingAndIllFormedBytes) {
  EXPECT_EQ(instance_key("/home/ÇAĞRI/ΣΟΦΊΑ"), instance_key("/home/çağri/σοφία"));
  EXPECT_NE(instance_key("/home/a"), instance_key("/home/b"));
  // A stray byte is read as U+FFFD.
  EXPECT_EQ(instance_key(std::string("/home/\xff")), instance_key("/home/\xEF\xBF\xBD"));
  // Sixteen hex digits, the full width of a 64-bit hash.
  EXPECT_EQ(instance_key("/x").size(), 16u);
}

TEST(SingleInstanceSwitches, WholeArgumentsOnly) {
  const std::vector<std::string> args{"/opt/velmarot", "--background-x", "--relaunch"};
  // "--background-x" begins with the switch but is another argument, so a prefix match would be
  // wrong here.
  EXPECT_FALSE(has_switch(args, "--background"));
  EXPECT_TRUE(has_switch(args, "--relaunch"));
  // has_switch searches from element 0, unlike read_command_line, which skips the program's own
  // name.
  EXPECT_TRUE(has_switch(std::vector<std::string>{"--background"}, "--background"))
      << "the program's own place counts too";
}

class SingleInstanceAcquire : public ::testing::Test {
 protected:
  // The sleep function notes each pause and moves the fake clock on by the same amount. Without
  // that step the time limit of a relaunch would not come nearer.
  SingleInstanceDeps deps() {
    return {registry_, clock_, [this](std::chrono::milliseconds d) {
              sleeps_.push_back(d);
              clock_.advance(d);
            }};
  }
  // Puts a program path in front, as a real argument vector has one, so the tests list only the
  // switches. The key is "k" in each call and has to match the one given to the registry.
  InstanceOutcome acquire(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/velmarot/velmarot");
    return acquire_single_instance(deps(), "k", args);
  }
  // Shared by the acquire calls of one test, so claims and signals add up over them. Each test
  // gets a new fixture and starts from zero.
  FakeInstanceRegistry registry_;
  core::FakeClock clock_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(SingleInstanceAcquire, FirstStartBecomesTheInstance) {
  auto out = acquire({});
  EXPECT_TRUE(out.is_instance);
  EXPECT_NE(out.signal, nullptr);
  EXPECT_EQ(registry_.signals("k"), 0);
}

// The instance is held elsewhere (its copy does not answer here): a second start asks it
// unless in the background, and says that it heard nothing.
TEST_F(SingleInstanceAcquire, SecondStartSignalsUnlessInBackground) {
  registry_.hold_elsewhere("k");
  struct Case {
    std::vector<std::string> args;
    // A running total, because the rows share one registry: the plain first row brings it to 1,
    // the two background rows leave it there, and the last plain row makes it 2.
    int signals_after;
    RunningCopyReply reply;
  };
  const Case cases[] = {{{}, 1, RunningCopyReply::Silent},
                        {{"--background"}, 1, RunningCopyReply::NotAsked},
                        {{"--x", "--background"}, 1, RunningCopyReply::NotAsked},
                        {{}, 2, RunningCopyReply::Silent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "plain" : c.args.back());
    auto out = acquire(c.args);
    EXPECT_FALSE(out.is_instance);
    EXPECT_EQ(out.signal, nullptr);
    EXPECT_EQ(out.reply, c.reply);
    EXPECT_EQ(registry_.signals("k"), c.signals_after);
  }
  // Without --relaunch a held key is not tried again, so there is no pause.
  EXPECT_TRUE(sleeps_.empty());
}

// The running copy's answer is printed to a terminal: only a local page address is kept.
TEST_F(SingleInstanceAcquire, SecondStartKeepsTheRunningCopysAnswerWhenALocalPageAddress) {
  // Stays in scope for the whole loop, since each row gives its signal a new answer.
  auto first = acquire({});
  ASSERT_TRUE(first.signal);
  const std::string address = "http://127.0.0.1:21000/index.html?t=0a1b2c";
  const struct {
    std::string answer;
    std::vector<std::string> args;
    std::string kept;
  } cases[] = {
      {"", {}, ""},
      {address, {}, address},
      {address, {"--background"}, ""},
      {address + "\x1b]0;title\x07", {}, ""},
      {address + "\n", {}, ""},
      {"http://127.0.0.1:21000", {}, ""},
      {"http://127.0.0.1:/index.html", {}, ""},
      {"http://127.0.0.1.evil.example:80/", {}, ""},
      {"https://127.0.0.1:21000/index.html", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    first.signal->answer_with(c.answer);
    auto second = acquire(c.args);
    EXPECT_FALSE(second.is_instance);
    EXPECT_EQ(second.reply,
              c.args.empty() ? RunningCopyReply::Answered : RunningCopyReply::NotAsked);
    EXPECT_EQ(second.running_address, c.kept);
  }
}

TEST_F(SingleInstanceAcquire, RelaunchTakesOverWhenThePreviousInstanceEnds) {
  registry_.hold_elsewhere("k");
  registry_.release_after_claims("k", 15);  // the old one quits after 3 s
  auto out = acquire({"--relaunch"});
  EXPECT_TRUE(out.is_instance);
  EXPECT_NE(out.signal, nullptr);
  // Fifteen claims find the key held and are each followed by one pause of 200 ms, 3 s in all; the
  // sixteenth succeeds.
  EXPECT_EQ(registry_.claims(), 16);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(15, kRelaunchRetry));
  EXPECT_EQ(registry_.signals("k"), 0);
}

TEST_F(SingleInstanceAcquire, RelaunchGivesUpAfterFifteenSecondsAndSignals) {
  registry_.hold_elsewhere("k");
  const auto start = clock_.monotonic();
  auto out = acquire({"--relaunch"});
  EXPECT_FALSE(out.is_instance);
  EXPECT_EQ(clock_.monotonic() - start, kRelaunchWait);
  // One claim at the start and one after each of the 75 pauses that fit into 15 s, 76 in all.
  EXPECT_EQ(registry_.claims(), 1 + 15000 / 200);
  // Having given up, the relaunch acts like a plain second start and asks the running copy once.
  EXPECT_EQ(registry_.signals("k"), 1);
}

TEST_F(SingleInstanceAcquire, FailedClaimGoesOnAsInstanceWithoutSignal) {
  registry_.fail_claims("permission denied");
  // An error while claiming differs from a key that is held: even with --relaunch there is no
  // retry and no signal.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--relaunch"}}) {
    auto out = acquire(args);
    EXPECT_TRUE(out.is_instance) << "a broken lock is not another instance";
    EXPECT_EQ(out.signal, nullptr);
  }
  EXPECT_EQ(registry_.signals("k"), 0);
  EXPECT_TRUE(sleeps_.empty());
}

TEST(SingleInstanceWaiter, EachRequestShowsUnminimisesAndFocusesMain) {
  FakeInstanceRegistry registry;
  auto claimed = registry.claim("k");
  ASSERT_TRUE(claimed.has_value());
  platform::FakeWindowShell shell;
  shell.add_window("main", platform::FakeWindowShell::window_state(false, true, false));
  // Sent before the waiter thread starts, so the request has to be kept until someone waits for
  // it.
  registry.signal("k");
  std::jthread waiter([&] { wait_for_show_requests(**claimed, shell); });
  // Focusing is the last of the three steps. Stopping before it is seen could end the waiter with
  // the request unserved.
  ASSERT_TRUE(shell.wait_for_call("set_focus main"));
  (*claimed)->stop();
  // The calls are read only after the thread has ended, so none can be added during the
  // comparison.
  waiter.join();
  EXPECT_EQ(shell.calls(),
            (std::vector<std::string>{"show main", "unminimize main", "set_focus main"}));
  auto main = shell.window("main");
  EXPECT_TRUE(main->visible && !main->minimized && main->focused);
}

TEST(SingleInstanceWaiter, ShowMainGoesOnPastFailuresAndIgnoresMissingWindow) {
  platform::FakeWindowShell shell;
  show_main_window(shell);
  // With no main window not even a failing call is made.
  EXPECT_TRUE(shell.calls().empty());
  shell.add_window("main");
  // Both failing calls still appear in the list below, which shows that each step is tried
  // whatever became of the one before.
  shell.fail("show", "main", "x");
  shell.fail("unminimize", "main", "y");
  show_main_window(shell);
  EXPECT_EQ(shell.calls(),
            (std::vector<std::string>{"show main", "unminimize main", "set_focus main"}));
}

}  // namespace
}  // namespace hv::desktop
