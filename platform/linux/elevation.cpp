/*
 * Starts a program with root rights through a launcher that asks the user for consent. The
 * launcher's process is watched by polling until one of two things happens: it ends, which is
 * reported as an error, or its name changes, which is taken as the start of the program. The
 * caller's thread is blocked for all that time, however long the user takes to answer.
 */
#include "platform/elevation.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.hpp"

namespace hv::platform {
namespace {

// Empty when the process's entry cannot be read; the caller then simply looks again.
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

class LinuxElevation final : public Elevation {
 public:
  explicit LinuxElevation(std::string launcher) : launcher_(std::move(launcher)) {}

  bool is_elevated() override { return ::geteuid() == 0; }

  std::expected<void, ElevationError> start_elevated(
      const std::filesystem::path& program, const std::vector<std::string>& args) override {
    std::vector<std::string> launcher_args{program.string()};
    launcher_args.insert(launcher_args.end(), args.begin(), args.end());
    auto started = start_process(launcher_, launcher_args);
    if (!started)
      return std::unexpected(ElevationError{ElevationError::Kind::Failed, started.error()});
    const pid_t pid = *started;
    // The launcher asks for consent and then turns into the program (its process
    // name changes); on refusal it ends with 126 or 127.
    const std::string launcher_name =
        std::filesystem::path(launcher_).filename().string().substr(0, 15);
    // The kernel keeps at most 15 characters of a process name, hence the cut above: a longer
    // launcher name would otherwise differ from its own comm at the first look and pass for the
    // started program.
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        // An end by a signal has no exit code and becomes -1. Like every code other than 126 and
        // 127, 0 included, it is reported as Failed and not as Denied.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == 126 || code == 127) {
          return std::unexpected(ElevationError{ElevationError::Kind::Denied,
                                                launcher_ + " ended with " + std::to_string(code)});
        }
        return std::unexpected(ElevationError{ElevationError::Kind::Failed,
                                              launcher_ + " ended with " + std::to_string(code)});
      }
      if (done < 0 && errno != EINTR) {
        return std::unexpected(ElevationError{ElevationError::Kind::Failed, "waitpid failed"});
      }
      std::string comm = comm_of(pid);
      if (!comm.empty() && comm != launcher_name) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The program runs on; it is collected when it ends.
    reap_in_background(pid);
    return {};
  }

 private:
  std::string launcher_;
};

}  // namespace

std::unique_ptr<Elevation> make_linux_elevation(std::string launcher) {
  return std::make_unique<LinuxElevation>(std::move(launcher));
}

}  // namespace hv::platform
