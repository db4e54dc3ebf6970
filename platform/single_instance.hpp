#pragma once
// One running instance per user and data folder: the first start claims a named
// instance, later starts find it and ask it to bring its window to the front.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.hpp"

namespace hv::platform {

// The running instance's end: it waits for show requests from later starts and answers
// each with a short text.
class InstanceSignal {
 public:
  virtual ~InstanceSignal() = default;
  // The text that every later request is answered with (empty until set: no text).
  virtual void answer_with(std::string text) = 0;
  // Blocks until a later start asks for the window. Requests that arrived while
  // nobody waited count as one. False when waiting failed or after `stop`.
  virtual bool wait() = 0;
  // Makes a blocked and every later `wait` return false (requests already queued
  // are still served first).
  virtual void stop() = 0;
  // At a clean quit: stops, and removes the files that name the instance (and their
  // folder when it is left empty), so that nothing stays behind. The claim itself lasts
  // until the process ends.
  virtual void release() = 0;
};

inline constexpr std::size_t kInstanceAnswerLimit = 1024;
// How long a later start waits for the running instance's answer, in all.
inline constexpr std::chrono::milliseconds kInstanceAnswerWait{2000};

struct InstanceClaimError {
  enum class Kind { AlreadyRunning, Failed };
  Kind kind;
  std::string detail;  // system error text for Failed
};

class InstanceRegistry {
 public:
  virtual ~InstanceRegistry() = default;
  // Claims the instance named `key`. AlreadyRunning when another process holds it,
  // Failed for every other problem.
  virtual std::expected<std::unique_ptr<InstanceSignal>, InstanceClaimError> claim(
      std::string_view key) = 0;
  // Asks the instance named `key` to show its window and answers the text it replied
  // with (at most kInstanceAnswerLimit bytes; unchecked); nullopt when it did not reply
  // (nothing to ask, or no whole reply in time).
  virtual std::optional<std::string> signal(std::string_view key) = 0;
};

// `$XDG_RUNTIME_DIR/velmarot`; when that variable is unset or not an absolute path, the
// folder `velmarot-instance` in the user's own data home (never a shared place such as /tmp,
// where another user could take the name first); nullopt when neither is known.
std::optional<std::filesystem::path> default_instance_dir(
    const EnvLookup& env = process_environment());

// Lock file "Velmarot-<key>.lock" (held with flock) and UNIX socket
// "Velmarot-<key>.sock" in `dir`. The folder is created with mode 0700; an existing
// one must be a real folder of this user that no one else can enter. A lock taken on a
// file that its quitting owner removed meanwhile is not a claim: the claim is retried
// on the file the path names now. A socket path longer than a socket address holds is
// bound and reached through a descriptor of `dir` (needs /proc).
// A later start waits at most `answer_wait` in all, connecting included, for the running
// instance's answer (one that is still starting, or stuck, takes the request later).
std::unique_ptr<InstanceRegistry> make_linux_instance_registry(
    std::filesystem::path dir, std::chrono::milliseconds answer_wait = kInstanceAnswerWait);

}  // namespace hv::platform
