#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "core/file_io.hpp"
#include "platform/single_instance.hpp"
#include "testing/temp_dir.hpp"

namespace hv::platform {
namespace {

using core::test_support::TempDir;

// Most requests here are made while no waiter runs: they do not wait for an answer.
constexpr std::chrono::milliseconds kNoAnswerWait{1};

class SingleInstanceLinux : public ::testing::Test {
 protected:
  SingleInstanceLinux()
      : registry_(make_linux_instance_registry(dir_.path() / "run", kNoAnswerWait)) {}
  TempDir dir_;
  std::unique_ptr<InstanceRegistry> registry_;
};

TEST_F(SingleInstanceLinux, SecondClaimSeesTheHolderUntilItIsReleased) {
  // A permissive umask, as a user may have: nothing made here may follow it.
  const mode_t umask_before = ::umask(0);
  auto first = registry_->claim("00aa");
  ::umask(umask_before);
  ASSERT_TRUE(first.has_value()) << first.error().detail;
  for (const auto& [name, mode] : std::map<std::string, mode_t>{
           {"run", 0700u}, {"run/Velmarot-00aa.lock", 0600u}, {"run/Velmarot-00aa.sock", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir_.path() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, mode) << name;
  }

  auto second = registry_->claim("00aa");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, InstanceClaimError::Kind::AlreadyRunning);
  EXPECT_TRUE(registry_->claim("00bb").has_value()) << "another key is another instance";

  first->reset();
  EXPECT_TRUE(registry_->claim("00aa").has_value());
}

// A clean quit removes the lock file, the socket and their folder; the next start
// claims at once, even while the quitting process still holds its (removed) lock.
TEST_F(SingleInstanceLinux, ReleaseLeavesNothingAndTheNextStartClaims) {
  auto quitting = registry_->claim("00aa");
  ASSERT_TRUE(quitting.has_value()) << quitting.error().detail;
  (*quitting)->release();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "run"));
  EXPECT_FALSE((*quitting)->wait()) << "a released instance waits no more";

  auto next = registry_->claim("00aa");
  ASSERT_TRUE(next.has_value()) << next.error().detail;
  auto third = registry_->claim("00aa");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().kind, InstanceClaimError::Kind::AlreadyRunning);

  // Another instance's files keep the shared folder.
  auto other = registry_->claim("00bb");
  ASSERT_TRUE(other.has_value());
  (*next)->release();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "run" / "Velmarot-00bb.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "run" / "Velmarot-00aa.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "run" / "Velmarot-00aa.sock"));
}

TEST_F(SingleInstanceLinux, QueuedRequestsCountOnceAndStopEndsTheWait) {
  auto claimed = registry_->claim("k");
  ASSERT_TRUE(claimed.has_value());
  InstanceSignal& signal = **claimed;
  registry_->signal("k");
  registry_->signal("k");
  registry_->signal("k");
  EXPECT_TRUE(signal.wait());

  // A request queued before stop is still served; then waiting ends.
  registry_->signal("k");
  signal.stop();
  EXPECT_TRUE(signal.wait());
  EXPECT_FALSE(signal.wait());
}

TEST_F(SingleInstanceLinux, BlockedWaiterWakesForARequestAnswersItAndStops) {
  auto claimed = registry_->claim("k");
  ASSERT_TRUE(claimed.has_value());
  InstanceSignal& signal = **claimed;
  int shows = 0;
  const std::string address = "http://127.0.0.1:21000/index.html?t=0a";
  signal.answer_with(address);
  std::jthread waiter([&] {
    while (signal.wait()) ++shows;
  });
  // A later start waits for the answer of the waiter that serves its request.
  EXPECT_EQ(
      make_linux_instance_registry(dir_.path() / "run", std::chrono::seconds(30))->signal("k"),
      address);
  // The waiter serves the request before it can see the stop that follows it.
  signal.stop();
  waiter.join();
  EXPECT_EQ(shows, 1);
}

// A stopped or stuck instance accepts no request: once its queue is full, a later start's
// connect would wait for ever. Each request ends by its wait, connecting included.
TEST_F(SingleInstanceLinux, RequestsToAnInstanceThatAcceptsNothingEndByTheirWait) {
  auto claimed = registry_->claim("k");
  ASSERT_TRUE(claimed.has_value());
  auto asked = std::async(std::launch::async, [&] {
    std::vector<std::optional<std::string>> answers;
    for (int i = 0; i < 40; ++i) answers.push_back(registry_->signal("k"));
    return answers;
  });
  const bool ended = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  claimed->reset();  // refuses a request still waiting to connect
  ASSERT_TRUE(ended) << "a request waited past its wait";
  EXPECT_EQ(asked.get(), std::vector<std::optional<std::string>>(40));
}

// An instance that answers a byte at a time keeps no later start past its wait in all: the
// answer, cut short, is no answer.
TEST_F(SingleInstanceLinux, AnAnswerTrickledOutPastTheWaitIsNoAnswer) {
  std::filesystem::create_directory(dir_.path() / "run");
  const auto path = dir_.path() / "run" / "Velmarot-k.sock";
  core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{.sun_family = AF_UNIX, .sun_path = {}};
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  // 40 bytes of a page address, one every 50 ms, then the end: whole only after 2 s.
  std::jthread trickle([&] {
    core::UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    for (char byte : std::string(40, 'x')) {
      if (::send(c.get(), &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_EQ(make_linux_instance_registry(dir_.path() / "run", std::chrono::milliseconds(300))
                ->signal("k"),
            std::nullopt);
}

TEST_F(SingleInstanceLinux, SignalWithoutInstanceIsIgnored) {
  EXPECT_EQ(registry_->signal("nobody"), std::nullopt);
  auto claimed = registry_->claim("nobody");
  ASSERT_TRUE(claimed.has_value());
  (*claimed)->stop();
  EXPECT_FALSE((*claimed)->wait()) << "the earlier signal left nothing behind";
}

// A deep folder (a long home, a profile's runtime folder) makes a socket path longer than a
// UNIX socket address holds: the instance is claimed and found all the same.
TEST(SingleInstanceLinuxFolder, LongFolderKeepsTheLockAndTheSignal) {
  TempDir dir;
  const auto deep = dir.path() / std::string(120, 'h') / "runtime" / "velmarot";
  std::filesystem::create_directories(deep.parent_path());
  ASSERT_GT((deep / "Velmarot-0123456789abcdef.sock").native().size(), 108u);
  auto registry = make_linux_instance_registry(deep, kNoAnswerWait);

  auto first = registry->claim("0123456789abcdef");
  ASSERT_TRUE(first.has_value()) << first.error().detail;
  EXPECT_TRUE(std::filesystem::is_socket(deep / "Velmarot-0123456789abcdef.sock"));
  auto second = registry->claim("0123456789abcdef");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, InstanceClaimError::Kind::AlreadyRunning);
  registry->signal("0123456789abcdef");
  (*first)->stop();
  EXPECT_TRUE((*first)->wait()) << "a later start's request reached the instance";

  (*first)->release();
  EXPECT_FALSE(std::filesystem::exists(deep));
}

TEST(SingleInstanceLinuxFolder, UnsafeFoldersFailTheClaim) {
  TempDir dir;
  const auto open_dir = dir.path() / "open";
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  const auto file_dir = dir.path() / "file";
  std::ofstream(file_dir) << "x";
  const auto link_dir = dir.path() / "link";
  const auto private_dir = dir.path() / "private";
  std::filesystem::create_directory(private_dir);
  ::chmod(private_dir.c_str(), 0700);
  std::filesystem::create_directory_symlink(private_dir, link_dir);

  for (const auto& path : {open_dir, file_dir, link_dir, dir.path() / "missing" / "deeper"}) {
    SCOPED_TRACE(path.string());
    auto claimed = make_linux_instance_registry(path)->claim("k");
    ASSERT_FALSE(claimed.has_value());
    EXPECT_EQ(claimed.error().kind, InstanceClaimError::Kind::Failed);
    EXPECT_FALSE(claimed.error().detail.empty());
  }
}

TEST(SingleInstanceLinuxFolder, DefaultFolderIsTheUsersOwn) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {{{"XDG_RUNTIME_DIR", "/run/user/4242"}, {"HOME", "/home/a"}}, "/run/user/4242/velmarot"},
      // Without a usable runtime folder: the user's data home, never a shared /tmp name.
      {{{"XDG_RUNTIME_DIR", "relative"}, {"HOME", "/home/a"}},
       "/home/a/.local/share/velmarot-instance"},
      {{{"HOME", "/home/a"}}, "/home/a/.local/share/velmarot-instance"},
      {{{"XDG_RUNTIME_DIR", ""}, {"XDG_DATA_HOME", "/data/a"}, {"HOME", "/home/a"}},
       "/data/a/velmarot-instance"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want ? c.want->string() : "(none)");
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(default_instance_dir(env), c.want);
  }
}

}  // namespace
}  // namespace hv::platform
