#pragma once
// Naming the calling thread and starting short-lived detached threads.
#include <cstddef>
#include <functional>
#include <string_view>

namespace hv::core {

// Linux keeps at most this many bytes of a thread's name.
inline constexpr std::size_t kThreadNameMaxBytes = 15;

// Names the calling thread; a longer name is cut to `kThreadNameMaxBytes` bytes at a
// UTF-8 scalar boundary, so that the kernel accepts it instead of refusing the whole
// name.
void name_current_thread(std::string_view name);

// Starts `body` on a new detached thread. When the thread cannot be created the
// failure is logged; on the main thread the program then stops with exit code 101,
// elsewhere the answer is false and the caller ends its own work.
bool spawn_detached(std::string_view what, std::function<void()> body);

}  // namespace hv::core
