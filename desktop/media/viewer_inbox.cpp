#include "desktop/media/viewer_inbox.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/message_tags.hpp"
#include "desktop/signaling/signal.hpp"

namespace hv::desktop {

void run_viewer_inbox(ViewerInboxStart start) {
  std::uint64_t last_seq = 0;
  while (!start.stop->load()) {
    auto messages = channel_receive(*start.channel, *start.signaling, Role::Viewer, last_seq);
    for (auto& [seq, message] : messages) {
      last_seq = std::max(last_seq, seq);
      start.link_activity->last_message_unix_ms.store(core::system_clock().unix_ms());
      if (message.size() == 4 && core::starts_with_tag(message, core::tags::kBye)) {
        start.link_activity->bye_received.store(true);
        continue;
      }
      if (!start.to_stream->push(std::move(message))) return;
    }
    const bool linked = start.channel->bridge && start.channel->bridge->relay_link_active();
    std::this_thread::sleep_for(std::chrono::milliseconds(linked ? 3 : 60));
  }
}

}  // namespace hv::desktop
