#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "testing/temp_dir.hpp"

namespace hv::platform {
namespace {

using core::test_support::TempDir;
using core::test_support::write_file;

// The file's text once it exists (written whole by rename); empty after ten seconds.
std::string wait_for_text(const std::filesystem::path& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(path)) return core::test_support::read_file(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(PlatformProcess, DetachedFileRunsInItsOwnSessionAndLeavesNoZombie) {
  TempDir dir;
  const auto script = dir / "run me";
  const auto out = dir / "out";
  // Its pid, its session, its working folder, its name and arguments.
  write_file(script, "#!/bin/sh\necho \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(pwd) $0|$1|$2\" > '" +
                         out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() +
                         "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The name now belongs to another file; the open one is what runs.
  std::filesystem::rename(script, dir / "moved");
  write_file(script, "#!/bin/sh\nexit 3\n");
  auto started = start_detached_file({fd, "velmarot", {"a b", "--relaunch"}, dir / "work"});
  EXPECT_FALSE(started) << "a working folder that does not exist";
  std::filesystem::create_directory(dir / "work");
  started = start_detached_file({fd, "velmarot", {"a b", "--relaunch"}, dir / "work"});
  ::close(fd);
  ASSERT_TRUE(started) << started.error();

  std::istringstream fields(wait_for_text(out));
  int pid = 0, session = 0;
  std::string folder, names;
  fields >> pid >> session >> folder >> std::ws;
  std::getline(fields, names);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(session, pid) << "the leader of a new session";
  EXPECT_EQ(folder, (dir / "work").string());
  EXPECT_NE(names.find("|a b|--relaunch"), std::string::npos) << names;
  // Once it ends it is collected: no zombie stays behind.
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(proc));
}

}  // namespace
}  // namespace hv::platform
