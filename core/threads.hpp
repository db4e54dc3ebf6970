#pragma once
// Naming the calling thread and starting short-lived detached threads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

namespace hv::core {

// Linux keeps at most this many bytes of a thread's name.
inline constexpr std::size_t kThreadNameMaxBytes = 15;

// Names the calling thread; a longer name is cut to `kThreadNameMaxBytes` bytes at a
// UTF-8 scalar boundary, so that the kernel accepts it instead of refusing the whole
// name.
void name_current_thread(std::string_view name);

// Starts `body` on a new detached thread. When the thread cannot be created the
// failure is logged; on the main thread the program then stops with exit code 101,
// elsewhere the answer is false and the caller ends its own work. The thread counts as
// running until `body` has returned, what it captured is gone and the thread's own
// clean-up (its thread-local objects, the crypto library's per-thread state) has run.
bool spawn_detached(std::string_view what, std::function<void()> body);

// Waits at most `limit` until no thread started by `spawn_detached` runs; false when one
// still runs then. A process that quits waits for them before it tears down what they
// use (the libraries' global state included).
bool wait_for_detached_threads(std::chrono::milliseconds limit);

// Sleeps for `d` unless a stop is requested first; true when the whole time passed.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds d);

// Work that goes on after its caller returned (reports to a server, retried), on threads
// this owner ends and joins: `stop` (or the destructor) asks every one to stop and waits
// for them, so none outlives what it uses. Threads that finished are joined when the
// next one starts.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { stop(); }

  // Starts `body`, which should return soon after its token asks it to stop. False (and
  // logged) when no thread can be started, or once `stop` was called.
  bool start(std::string_view what, std::function<void(std::stop_token)> body);
  void stop();
  // The same, waiting at most `limit` for the tasks to end: false when one was still
  // running then (inside a call that cannot be cut short); it is left to run on.
  bool stop_within(std::chrono::milliseconds limit);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  // Refuses new tasks and asks every running one to stop; answers them.
  std::list<Task> close_and_ask_to_stop();

  std::mutex lock_;
  bool stopped_ = false;   // guarded by lock_
  std::list<Task> tasks_;  // guarded by lock_
};

}  // namespace hv::core
