// A portable program copy in a temporary folder updates itself: the new program file
// takes its place and starts with "--relaunch", the old process ends, the new one runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "testing/update_manifest.hpp"
#include "testing/update_server.hpp"

extern char** environ;

namespace hv::desktop {
namespace {

using core::test_support::read_file;
using core::test_support::TempDir;

// Ends the new program (which runs in a session of its own) when the test is over.
struct StartedByUpdate {
  pid_t pid = 0;
  ~StartedByUpdate() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST(PortableUpdateProcess, OldProgramEndsAndTheReplacedOneRuns) {
  TempDir dir;
  const auto program = dir / "bin" / "velmarot";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(HV_UPDATE_PROBE, program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  update::testing::UpdateFileServer server;
  const update::testing::ManifestSigner signer;
  const std::string next = update::testing::marker_script(dir / "marker", "next", true);
  server.put("/velmarot", next);
  update::UpdateManifest m;
  m.schema = 1;
  m.app = "velmarot";
  m.packages = {{"linux", "9.0.0", update::PackageKind::Exe, server.url("/velmarot"),
                 update::testing::sha256_hex(next)}};
  server.put("/manifest.json", signer.document(m));

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> text{program.string(), server.url("/manifest.json"), signer.public_hex(),
                                (dir / "data").string()};
  std::vector<char*> argv;
  for (auto& t : text) argv.push_back(t.data());
  argv.push_back(nullptr);
  pid_t old_pid = 0;
  const int spawned =
      ::posix_spawn(&old_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);
  FILE* output = ::fdopen(out[0], "r");
  char line[512] = {};
  const bool said = ::fgets(line, sizeof line, output) != nullptr;
  ::fclose(output);
  int status = 0;
  ASSERT_EQ(::waitpid(old_pid, &status, 0), old_pid);
  ASSERT_TRUE(said);
  EXPECT_STREQ(line, "quit\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto marker = update::testing::wait_for_marker(dir / "marker");
  ASSERT_TRUE(marker);
  StartedByUpdate started;
  std::istringstream words(*marker);
  std::string tag, args;
  words >> started.pid >> tag >> args;
  EXPECT_EQ(tag, "next");
  EXPECT_EQ(args, "args:--relaunch");
  EXPECT_NE(started.pid, old_pid);
  // The new program still runs (its shell became the lingering sleep).
  EXPECT_EQ(::kill(started.pid, 0), 0);
  EXPECT_EQ(read_file(program), next);
}

}  // namespace
}  // namespace hv::desktop
