#include "desktop/media/stream_thread.hpp"

#include <chrono>
#include <thread>

#include "core/bytes.hpp"
#include "core/message_tags.hpp"
#include "core/threads.hpp"
#include "desktop/media/viewer_inbox.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

void run_stream_thread(StreamThreadStart start) {
  SessionState& session = start.app.state().session;
  auto inbox = std::make_shared<MessageQueue>();
  std::jthread receiver([&, inbox] {
    core::name_current_thread("hv-viewer-inbox");
    run_viewer_inbox({.channel = start.channel,
                      .signaling = start.signaling,
                      .stop = start.stop,
                      .link_activity = session.link_activity,
                      .mouse_enabled = session.mouse_enabled,
                      .keyboard_enabled = session.keyboard_enabled,
                      .verified = session.unattended_verified,
                      .to_stream = inbox});
  });
  while (!start.stop->load()) {
    auto message = inbox->pop(std::chrono::milliseconds(20));
    if (!message) continue;
    if (core::starts_with_tag(*message, core::tags::kUnattendedLogin) &&
        start.on_unattended_login) {
      start.on_unattended_login(*message);
    }
  }
  inbox->close();
}

}  // namespace hv::desktop
