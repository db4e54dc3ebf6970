// Real processes against one instance folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace hv::desktop {
namespace {

using Switches = std::vector<std::string>;

// One probe process with a pipe to its standard input and one from its output.
class Probe {
 public:
  Probe(const std::filesystem::path& dir, Switches switches) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> text{HV_PROBE_PATH, dir.string(), "0123456789abcdef"};
    text.insert(text.end(), switches.begin(), switches.end());
    std::vector<char*> argv;
    for (auto& t : text) argv.push_back(t.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, HV_PROBE_PATH, &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  ~Probe() {
    close_stdin();
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_) ::fclose(stdout_);
  }
  bool started() const { return pid_ > 0 && stdout_; }
  // The next output line; none at the end of the output.
  std::optional<std::string> line() {
    char buf[256];
    if (!::fgets(buf, sizeof buf, stdout_)) return std::nullopt;
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    while (auto l = line()) lines.push_back(*l);
    return lines;
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Whether the process ended within `limit` (it is then waited for).
  bool ends_within(std::chrono::milliseconds limit) {
    if (exit_code_) return true;
    // The C library's own declaration of pidfd_open lacks C linkage for C++.
    const core::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    pollfd ended{process.get(), POLLIN, 0};
    if (!process || ::poll(&ended, 1, static_cast<int>(limit.count())) != 1) return false;
    wait();
    return true;
  }
  void send_signal(int number) const { ::kill(pid_, number); }
  int wait() {
    if (!exit_code_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
  std::optional<int> exit_code_;
};

class SingleInstanceProcesses : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_.path() / "run"; }
  core::test_support::TempDir dir_;
};

TEST_F(SingleInstanceProcesses, SecondStartExitsZeroAndTheFirstShowsOnce) {
  Probe first(folder(), {});
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.line(), "instance");

  Probe second(folder(), {});
  EXPECT_EQ(second.rest(), std::vector<std::string>{"second answered"});
  EXPECT_EQ(second.wait(), 0);

  EXPECT_EQ(first.line(), "show");
  first.close_stdin();
  EXPECT_TRUE(first.rest().empty()) << "exactly one show request";
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(SingleInstanceProcesses, BackgroundSecondStartDoesNotSignal) {
  Probe first(folder(), {});
  ASSERT_EQ(first.line(), "instance");

  Probe second(folder(), {"--background"});
  EXPECT_EQ(second.rest(), std::vector<std::string>{"second not-asked"});
  EXPECT_EQ(second.wait(), 0);

  // A request sent before the first one stops would still be served.
  first.close_stdin();
  EXPECT_TRUE(first.rest().empty());
  EXPECT_EQ(first.wait(), 0);
}

// A stopped instance accepts no request, and its queue of requests fills up: twenty
// later starts at once each end by their wait, connecting included, and say that it did
// not answer. Once it goes on, it shows its window once.
TEST_F(SingleInstanceProcesses, StartsBesideAStoppedInstanceEndAndSayItIsSilent) {
  Probe first(folder(), {});
  ASSERT_EQ(first.line(), "instance");
  first.send_signal(SIGSTOP);
  std::vector<std::unique_ptr<Probe>> seconds;
  for (int i = 0; i < 20; ++i) seconds.push_back(std::make_unique<Probe>(folder(), Switches{}));
  for (auto& second : seconds) {
    ASSERT_TRUE(second->ends_within(std::chrono::seconds(20))) << "a start still waits";
    EXPECT_EQ(second->rest(), std::vector<std::string>{"second silent"});
    EXPECT_EQ(second->wait(), 0);
  }
  first.send_signal(SIGCONT);
  EXPECT_EQ(first.line(), "show");
  first.close_stdin();
  EXPECT_TRUE(first.rest().empty()) << "the requests queued meanwhile count once";
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(SingleInstanceProcesses, RelaunchTakesOverAfterTheFirstEnds) {
  Probe first(folder(), {});
  ASSERT_EQ(first.line(), "instance");

  Probe relaunched(folder(), {"--relaunch"});
  ASSERT_EQ(relaunched.line(), "retry") << "the first instance still runs";

  first.close_stdin();
  EXPECT_EQ(first.wait(), 0);

  std::optional<std::string> l;
  while ((l = relaunched.line()) == "retry") {
  }
  EXPECT_EQ(l, "instance");
  EXPECT_TRUE(first.rest().empty()) << "a relaunch never asks the old instance to show";

  // The new instance now answers later starts.
  Probe third(folder(), {});
  EXPECT_EQ(third.rest(), std::vector<std::string>{"second answered"});
  EXPECT_EQ(relaunched.line(), "show");
  relaunched.close_stdin();
  EXPECT_EQ(relaunched.wait(), 0);
}

}  // namespace
}  // namespace hv::desktop
