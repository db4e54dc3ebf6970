#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/file_io.hpp"

namespace hv::platform {
namespace {

using core::UniqueFd;

std::string errno_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::generic_category().message(err);
}

InstanceClaimError failed(std::string detail) {
  return {InstanceClaimError::Kind::Failed, std::move(detail)};
}

// Creates `dir` with mode 0700, or checks that the existing one is a folder of this
// user closed to everyone else (it may sit in a shared place such as /tmp).
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text("mkdir " + dir.string(), errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(errno_text("lstat " + dir.string(), errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(dir.string() + " is not a private folder of this user");
  }
  return {};
}

// The address of the UNIX socket at `path`, valid while it lives. An address holds at most
// 107 bytes of path; a longer path (a deep home or runtime folder) is reached through a
// descriptor of its folder, "/proc/self/fd/N/NAME", so the socket stays beside its lock
// file whatever the folder's length.
class SocketAddress {
 public:
  static std::expected<SocketAddress, std::string> of(const std::filesystem::path& path) {
    SocketAddress out;
    out.addr_.sun_family = AF_UNIX;
    if (out.set(path.native())) return out;
    out.folder_.reset(
        ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.folder_)
      return std::unexpected(errno_text("open " + path.parent_path().string(), errno));
    const std::string via_folder =
        "/proc/self/fd/" + std::to_string(out.folder_.get()) + "/" + path.filename().native();
    if (!out.set(via_folder)) return std::unexpected("socket path too long: " + path.native());
    return out;
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  bool set(const std::string& s) {
    if (s.size() >= sizeof(addr_.sun_path)) return false;
    std::memcpy(addr_.sun_path, s.c_str(), s.size() + 1);
    return true;
  }
  sockaddr_un addr_{};
  UniqueFd folder_;
};

class LinuxInstanceSignal final : public InstanceSignal {
 public:
  LinuxInstanceSignal(UniqueFd lock, UniqueFd listener, UniqueFd wake,
                      std::filesystem::path lock_path, std::filesystem::path socket_path)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        lock_path_(std::move(lock_path)),
        socket_path_(std::move(socket_path)) {}

  ~LinuxInstanceSignal() override {
    // The socket goes before the lock, so a later owner never loses its own socket.
    ::unlink(socket_path_.c_str());
  }

  bool wait() override {
    for (;;) {
      if (drain()) return true;
      if (stopped_.load()) return false;
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno != EINTR) return false;
      if (n > 0 && (fds[0].revents & (POLLERR | POLLNVAL))) return false;
    }
  }

  void answer_with(std::string text) override {
    text.resize(std::min(text.size(), kInstanceAnswerLimit));
    std::lock_guard lock(answer_mutex_);
    answer_ = std::move(text);
  }

  void stop() override {
    stopped_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  void release() override {
    stop();
    // The lock file goes while it is still locked: a start that opened it before
    // finds, once it holds the lock, that the path no longer names it.
    ::unlink(socket_path_.c_str());
    ::unlink(lock_path_.c_str());
    ::rmdir(lock_path_.parent_path().c_str());  // only when nothing else is in it
  }

 private:
  // Accepts and answers every queued request; true when there was at least one.
  bool drain() {
    bool any = false;
    for (;;) {
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (c) {
        std::string answer;
        {
          std::lock_guard lock(answer_mutex_);
          answer = answer_;
        }
        // A few hundred bytes fit in a fresh socket's buffer; a requester that went
        // away just misses them.
        [[maybe_unused]] auto n = ::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        any = true;
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return any;  // EAGAIN: nothing more queued
    }
  }

  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd wake_;
  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  std::atomic<bool> stopped_{false};
  std::mutex answer_mutex_;
  std::string answer_;  // guarded by answer_mutex_
};

// Opens and locks the file at `path`, and checks that the path still names the locked
// file: an owner that quits removes it while holding the lock.
std::expected<UniqueFd, InstanceClaimError> lock_named_file(const std::filesystem::path& path) {
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto taken = core::try_lock_file(path);
    if (!taken) return std::unexpected(failed("lock file: " + taken.error().message()));
    if (!*taken) {
      return std::unexpected(InstanceClaimError{InstanceClaimError::Kind::AlreadyRunning, {}});
    }
    UniqueFd lock = std::move(**taken);
    struct stat held {};
    struct stat named {};
    if (::fstat(lock.get(), &held) != 0) return std::unexpected(failed(errno_text("fstat", errno)));
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return lock;
    }
  }
  return std::unexpected(failed("the lock file " + path.string() + " keeps being replaced"));
}

class LinuxInstanceRegistry final : public InstanceRegistry {
 public:
  LinuxInstanceRegistry(std::filesystem::path dir, std::chrono::milliseconds answer_wait)
      : dir_(std::move(dir)), answer_wait_(answer_wait) {}

  std::expected<std::unique_ptr<InstanceSignal>, InstanceClaimError> claim(
      std::string_view key) override {
    if (auto ok = ensure_private_dir(dir_); !ok) return std::unexpected(failed(ok.error()));
    const auto lock_path = dir_ / ("Velmarot-" + std::string(key) + ".lock");
    const auto socket_path = dir_ / ("Velmarot-" + std::string(key) + ".sock");
    auto addr = SocketAddress::of(socket_path);
    if (!addr) return std::unexpected(failed(addr.error()));

    auto lock = lock_named_file(lock_path);
    if (!lock) return std::unexpected(lock.error());

    // The lock is ours: a socket file left by an earlier owner is stale.
    ::unlink(socket_path.c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return std::unexpected(failed(errno_text("socket", errno)));
    if (::bind(listener.get(), addr->get(), addr->size()) != 0) {
      return std::unexpected(failed(errno_text("bind", errno)));
    }
    // bind() takes its mode from the umask; the socket is this user's alone, like its folder.
    if (::chmod(socket_path.c_str(), 0600) != 0) {
      int err = errno;
      ::unlink(socket_path.c_str());
      return std::unexpected(failed(errno_text("chmod socket", err)));
    }
    if (::listen(listener.get(), 16) != 0) {
      int err = errno;
      ::unlink(socket_path.c_str());
      return std::unexpected(failed(errno_text("listen", err)));
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
      int err = errno;
      ::unlink(socket_path.c_str());
      return std::unexpected(failed(errno_text("eventfd", err)));
    }
    return std::make_unique<LinuxInstanceSignal>(std::move(*lock), std::move(listener),
                                                 std::move(wake), lock_path, socket_path);
  }

  // The connection is the request; the instance answers and closes it. The whole exchange,
  // connecting included, ends by `answer_wait_`: an instance that is still starting takes
  // the request later, and one that is stopped, stuck or answers byte by byte holds no
  // later start up.
  std::optional<std::string> signal(std::string_view key) override {
    const auto deadline = std::chrono::steady_clock::now() + answer_wait_;
    auto addr = SocketAddress::of(dir_ / ("Velmarot-" + std::string(key) + ".sock"));
    if (!addr) return std::nullopt;
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return std::nullopt;
    // A connect waits while the instance's queue of requests is full (it accepts none); the
    // send time-out bounds that wait (a zero one would wait for ever).
    const auto us = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(answer_wait_).count());
    const timeval wait{.tv_sec = static_cast<time_t>(us / 1000000),
                       .tv_usec = static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0 ||
        ::connect(s.get(), addr->get(), addr->size()) != 0) {
      return std::nullopt;
    }
    std::string answer;
    char buffer[256];
    while (answer.size() < kInstanceAnswerLimit) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{s.get(), POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      const auto n = ::recv(s.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return answer;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::nullopt;
      }
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    answer.resize(kInstanceAnswerLimit);
    return answer;
  }

 private:
  std::filesystem::path dir_;
  std::chrono::milliseconds answer_wait_;
};

}  // namespace

std::optional<std::filesystem::path> default_instance_dir(const EnvLookup& env) {
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::filesystem::path p(*runtime);
    if (p.is_absolute()) return p / "velmarot";
  }
  auto data_home = XdgKnownFolders(env).user_data_home();
  if (!data_home) return std::nullopt;
  return *data_home / "velmarot-instance";
}

std::unique_ptr<InstanceRegistry> make_linux_instance_registry(
    std::filesystem::path dir, std::chrono::milliseconds answer_wait) {
  return std::make_unique<LinuxInstanceRegistry>(std::move(dir), answer_wait);
}

}  // namespace hv::platform
