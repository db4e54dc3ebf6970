#include "core/threads.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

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

bool spawn_detached(std::string_view what, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error& e) {
    log_error("hv_desktop", "thread could not be started", {{"thread", what}, {"error", e.what()}});
    if (::syscall(SYS_gettid) == ::getpid()) std::_Exit(101);
    return false;
  }
}

}  // namespace hv::core
