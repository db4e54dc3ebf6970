#include "core/threads.hpp"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace hv::core {

void name_current_thread(std::string_view name) {
  const std::string cut(utf8_cut_bytes(name, kThreadNameMaxBytes));
  // The only refusal is a name that is too long, which the cut rules out.
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

namespace {

// Threads of `spawn_detached` that have not ended. Trivially destructible, so that a
// thread ending during the process's exit still finds it.
std::atomic<int> detached_running{0};

// Checks `done` every 10 ms until it holds or `limit` has passed; its last answer.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Made first on each thread of `spawn_detached`, so the last of the thread's own objects
// to go: the thread counts as running until it goes, after the crypto library's
// per-thread state (which the library would otherwise free later still, racing its
// process-wide clean-up at exit).
struct CountedUntilThreadEnd {
  ~CountedUntilThreadEnd() {
    OPENSSL_thread_stop();
    detached_running.fetch_sub(1);
  }
};

}  // namespace

bool spawn_detached(std::string_view what, std::function<void()> body) {
  detached_running.fetch_add(1);
  try {
    std::thread([body = std::move(body)] {
      thread_local const CountedUntilThreadEnd counted;
      body();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    detached_running.fetch_sub(1);
    log_error("hv_desktop", "thread could not be started", {{"thread", what}, {"error", e.what()}});
    if (::syscall(SYS_gettid) == ::getpid()) std::_Exit(101);
    return false;
  }
}

bool wait_for_detached_threads(std::chrono::milliseconds limit) {
  return poll_until([] { return detached_running.load() == 0; }, limit);
}

bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable wake;
  const std::stop_callback on_stop(stop, [&] {
    std::lock_guard guard(m);
    wake.notify_all();
  });
  std::unique_lock lock(m);
  return !wake.wait_for(lock, d, [&] { return stop.stop_requested(); });
}

bool BackgroundTasks::start(std::string_view what, std::function<void(std::stop_token)> body) {
  std::lock_guard guard(lock_);
  if (stopped_) return false;
  // Finished tasks are at their end: joining them here waits for nothing.
  tasks_.remove_if([](const Task& task) { return task.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    tasks_.push_back(Task{done, std::jthread([body = std::move(body), done](std::stop_token t) {
                            body(t);
                            done->store(true);
                          })});
  } catch (const std::system_error& e) {
    log_error("hv_desktop", "thread could not be started", {{"thread", what}, {"error", e.what()}});
    return false;
  }
  return true;
}

std::list<BackgroundTasks::Task> BackgroundTasks::close_and_ask_to_stop() {
  std::list<Task> running;
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    running.swap(tasks_);
  }
  for (auto& task : running) task.thread.request_stop();
  return running;
}

bool BackgroundTasks::stop_within(std::chrono::milliseconds limit) {
  std::list<Task> running = close_and_ask_to_stop();
  const bool ended = poll_until(
      [&running] {
        return std::ranges::all_of(running, [](const Task& task) { return task.done->load(); });
      },
      limit);
  for (auto& task : running) {
    if (!task.done->load()) task.thread.detach();
  }
  return ended;  // the finished ones are joined as `running` goes
}

void BackgroundTasks::stop() { close_and_ask_to_stop().clear(); }

}  // namespace hv::core
