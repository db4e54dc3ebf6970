/*
 * Starts detached threads and turns a failed start into a log entry and a decision.
 */
#include "desktop/state/threads.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/log.hpp"

namespace hv::desktop {

bool spawn_detached(std::string_view what, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error& e) {
    core::log_error("hv_desktop", "thread could not be started",
                    {{"thread", what}, {"error", e.what()}});
    // On Linux the two ids are equal only on the main thread. _Exit ends the process without
    // running destructors or exit handlers.
    if (::syscall(SYS_gettid) == ::getpid()) std::_Exit(101);
    return false;
  }
}

}  // namespace hv::desktop
