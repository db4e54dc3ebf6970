#pragma once
// Starting the program's short-lived detached threads.
#include <functional>
#include <string_view>

namespace hv::desktop {

// Starts `body` on a new detached thread. When the thread cannot be created the
// failure is logged; on the main thread the program then stops with exit code 101,
// elsewhere the answer is false and the caller ends its own work.
bool spawn_detached(std::string_view what, std::function<void()> body);

}  // namespace hv::desktop
