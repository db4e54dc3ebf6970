#pragma once
// The host's receive thread of a hosted session ("hv-viewer-inbox"): reads every message
// the operator sends, records the link's liveness and the operator's bye, applies input
// frames and hands every other message whole to the stream thread's queue.
#include <memory>
#include <optional>

#include "core/guarded.hpp"
#include "desktop/link/channel.hpp"
#include "desktop/media/message_queue.hpp"
#include "desktop/state/session_state.hpp"
#include "platform/input_injector.hpp"
#include "screen_capture/monitors.hpp"

namespace hv::desktop {

class SignalingClient;

struct ViewerInboxStart {
  std::shared_ptr<ChannelHandle> channel;
  std::shared_ptr<const SignalingClient> signaling;
  SharedFlag stop;
  std::shared_ptr<LinkActivity> link_activity;
  SharedFlag mouse_enabled;
  SharedFlag keyboard_enabled;
  // False while an unattended session waits for its credentials: no input is applied.
  SharedFlag verified;
  // The stream thread's inbox; a failed push ends this thread.
  std::shared_ptr<MessageQueue> to_stream;
  // Opens the desktop's input, at the start and again (at most every 3 s, when input
  // arrives) while that fails or the connection is lost. None: every input event fails
  // (and is logged as ignored).
  platform::InjectorOpener open_injector;
  // The area the stream captures, where pointer positions land. None, or an empty slot:
  // the primary monitor.
  std::shared_ptr<core::Guarded<std::optional<screen_capture::CaptureRect>>> capture_rect = nullptr;
};

// The thread body; returns when the stop flag is set or the stream thread has gone.
// Whatever the operator still holds down is released when it returns.
void run_viewer_inbox(ViewerInboxStart start);

}  // namespace hv::desktop
