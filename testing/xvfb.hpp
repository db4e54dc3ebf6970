#pragma once
// A private X server for tests: Xvfb on a display number it picks itself, stopped when
// the object goes. Tests that need a display start one each, so they can run side by side.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace hv::testing {

class XvfbServer {
 public:
  // A server with one screen of `width`×`height` at 24-bit depth, on `display` (":N")
  // when given, with `extra_args` added (such as "-extension", "DAMAGE"); nothing when
  // Xvfb cannot be started, ends before it names its display, or hangs for a minute (a
  // loaded machine may take more than ten seconds to start it).
  static std::optional<XvfbServer> start(int width = 1280, int height = 800,
                                         const std::string& display = {},
                                         const std::vector<std::string>& extra_args = {}) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const std::string fd_text = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb",  "-displayfd", fd_text, "-screen",  "0",
                                     screen,  "-nolisten",  "tcp",   "-noreset", "+extension",
                                     "RANDR", "+extension", "XFIXES"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (!display.empty()) args.insert(args.begin() + 1, display);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv.data(), environ);
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      return std::nullopt;
    }
    XvfbServer server(pid);
    std::string number;
    // The server's end closes the pipe, which ends the wait at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) return std::nullopt;
    server.display_ = ":" + number;
    return server;
  }

  XvfbServer(XvfbServer&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), display_(std::move(other.display_)) {}
  XvfbServer& operator=(XvfbServer&&) = delete;
  ~XvfbServer() { stop(SIGTERM); }

  // Ends the server with `signal` and waits until it is gone; SIGKILL leaves it no time
  // to say goodbye to its clients.
  void stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  // ":N", for XOpenDisplay or the DISPLAY variable.
  const std::string& display() const { return display_; }
  // The server's process, for reading what it costs.
  pid_t pid() const { return pid_; }

 private:
  explicit XvfbServer(pid_t pid) : pid_(pid) {}
  pid_t pid_ = 0;
  std::string display_;
};

}  // namespace hv::testing
