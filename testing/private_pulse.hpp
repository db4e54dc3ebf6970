#pragma once
// Test helper: a private PulseAudio server with null sinks, in its own temporary folder
// (runtime, state and home all inside it), reached through its own socket; the user's
// sound server is never touched. Also runs the PulseAudio client tools against it. The
// server and every tool started here are stopped by their owners.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/command_output.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace hv::testing_support {

// A started program, ended (SIGTERM, then SIGKILL) and collected when this goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts `argv[0]` (looked up on PATH) with `argv`, and `env` added to (or replacing
  // entries of) this process's environment; its standard output goes nowhere. Nothing
  // runs when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {}) {
    std::vector<std::string> env_text = env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& mine : env) replaced = replaced || mine.starts_with(name + "=");
      if (!replaced) env_text.push_back(entry);
    }
    std::vector<char*> args, envp;
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
      pid_ = pid;
    }
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  bool started() const { return pid_ > 0; }

  // The exit code once the program ended within `limit`; nothing if it is still running
  // (it then goes on) or never started.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait(std::chrono::seconds(5))) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

struct NullSink {
  std::string name = "hv_test";
  std::string format = "s16le";  // a PulseAudio sample format name
  std::uint32_t rate = 44100;
  std::uint32_t channels = 2;
};

class PrivatePulse {
 public:
  // Starts the server with `sinks` (the first is the default sink) and waits until it
  // answers; on failure ok() is false and error() says why. Shared memory is off: with it the
  // daemon, passing a player's shared blocks on to a monitor's recorder, aborts now and then.
  explicit PrivatePulse(std::vector<NullSink> sinks = {NullSink{}}) {
    // This process's own clients (the code under test) keep their cookie here too, not in
    // the user's configuration folder.
    if (const char* cookie = std::getenv("PULSE_COOKIE")) cookie_before_ = cookie;
    ::setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
    socket_ = dir_ / "native";
    std::string script;
    for (const auto& s : sinks) {
      script += "load-module module-null-sink sink_name=" + s.name + " format=" + s.format +
                " rate=" + std::to_string(s.rate) + " channels=" + std::to_string(s.channels) +
                "\n";
    }
    script +=
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string() +
        "\n";
    if (!sinks.empty()) script += "set-default-sink " + sinks.front().name + "\n";
    core::test_support::write_file(dir_ / "default.pa", script);
    server_ =
        ChildProcess({"pulseaudio", "-n", "-F", (dir_ / "default.pa").string(), "--daemonize=no",
                      "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                      "--realtime=no", "--high-priority=no", "--disable-shm=yes",
                      "--log-target=file:" + (dir_ / "pulse.log").string()},
                     own_folders());
    if (!server_.started()) {
      error_ = "pulseaudio could not be started";
      return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      if (auto code = server_.wait(std::chrono::milliseconds(0))) {
        error_ = "pulseaudio ended with " + std::to_string(*code) + ": " +
                 core::test_support::read_file(dir_ / "pulse.log");
        return;
      }
      if (std::filesystem::exists(socket_) && tool({"pactl", "info"}) == 0) {
        ok_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "pulseaudio did not answer: " + core::test_support::read_file(dir_ / "pulse.log");
  }

  ~PrivatePulse() {
    if (cookie_before_) {
      ::setenv("PULSE_COOKIE", cookie_before_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_COOKIE");
    }
  }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // The server string for libpulse and the tools.
  std::string server() const { return "unix:" + socket_.string(); }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Runs a client tool (pactl, pacat, ...) against this server; its exit code, or -1 when
  // it did not end within `limit` (it is then stopped).
  int tool(std::vector<std::string> argv,
           std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    ChildProcess p = start_tool(std::move(argv));
    if (!p.started()) return -1;
    return p.wait(limit).value_or(-1);
  }

  // Starts a client tool against this server and leaves it running; like the server, it keeps
  // what it writes for the user (a cookie, a runtime folder) in this server's folder.
  ChildProcess start_tool(std::vector<std::string> argv) const {
    argv.insert(argv.begin() + 1, "--server=" + server());
    return ChildProcess(argv, own_folders());
  }

  // Whether a record stream reads the monitor of `sink` now.
  bool recording_from(const std::string& sink) const {
    return !attached("source-outputs", index_of("sources", sink + ".monitor")).empty();
  }

  // The indexes of the playback streams to `sink` now.
  std::vector<std::string> playing_to(const std::string& sink) const {
    return attached("sink-inputs", index_of("sinks", sink));
  }

  // Plays raw interleaved PCM from `file` into `sink` with pacat; it runs until the file
  // ends or the returned process is dropped. The player's buffer on the server holds the
  // whole file, and playback begins once it is there: a player starved by a busy machine
  // would otherwise run dry and leave stretches of silence in the middle of the sound.
  ChildProcess play(const std::filesystem::path& file, const NullSink& format,
                    const std::string& sink) const {
    const auto frame_bytes = std::uintmax_t{sample_bytes(format.format)} * format.channels;
    const auto file_msec = std::filesystem::file_size(file) * 1000 / (frame_bytes * format.rate);
    return start_tool({"pacat", "--playback", "--raw", "--device=" + sink,
                       "--format=" + format.format, "--rate=" + std::to_string(format.rate),
                       "--channels=" + std::to_string(format.channels),
                       "--latency-msec=" + std::to_string(file_msec + 1000), file.string()});
  }

 private:
  // The home, configuration, runtime and state folders of the server and its tools, all in
  // this server's folder, so that the user's are left as they are.
  std::vector<std::string> own_folders() const {
    const std::string d = dir_.path().string();
    return {"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "XDG_CONFIG_HOME=" + d + "/config",
            "PULSE_RUNTIME_PATH=" + d + "/runtime", "PULSE_STATE_PATH=" + d + "/state"};
  }

  // The same as assignments that start a shell command, each value quoted.
  std::string shell_folders() const {
    std::string text;
    for (const auto& entry : own_folders()) {
      const std::size_t eq = entry.find('=');
      text += entry.substr(0, eq + 1) + "'" + entry.substr(eq + 1) + "' ";
    }
    return text;
  }

  // Bytes per sample of a PulseAudio sample format name.
  static std::uint32_t sample_bytes(const std::string& format) {
    if (format == "u8" || format == "alaw" || format == "ulaw") return 1;
    if (format.starts_with("s16")) return 2;
    if (format == "s24le" || format == "s24be") return 3;
    return 4;  // s32, float32 and s24-32
  }

  // The lines of `pactl list short <what>`, each split at white space.
  std::vector<std::vector<std::string>> listed(const std::string& what) const {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(hv::testing::command_output(
        shell_folders() + "LC_ALL=C pactl --server=" + server() + " list short " + what));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      auto& row = rows.emplace_back();
      for (std::string field; fields >> field;) row.push_back(field);
    }
    return rows;
  }

  // The index of the sink or source (`what`: "sinks", "sources") named `name`; empty
  // when there is none.
  std::string index_of(const std::string& what, const std::string& name) const {
    for (const auto& row : listed(what)) {
      if (row.size() >= 2 && row[1] == name) return row[0];
    }
    return {};
  }

  // The indexes of the streams (`what`: "sink-inputs", "source-outputs") attached to the
  // sink or source of index `owner`.
  std::vector<std::string> attached(const std::string& what, const std::string& owner) const {
    std::vector<std::string> indexes;
    for (const auto& row : listed(what)) {
      if (!owner.empty() && row.size() >= 2 && row[1] == owner) indexes.push_back(row[0]);
    }
    return indexes;
  }

  core::test_support::TempDir dir_;
  std::optional<std::string> cookie_before_;
  std::filesystem::path socket_;
  ChildProcess server_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace hv::testing_support
