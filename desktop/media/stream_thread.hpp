#pragma once
// The host's stream thread of a hosted session: sends the screen (and sound) to the
// operator and handles every operator message that is not input. It starts the host's
// receive thread ("hv-viewer-inbox") and ends both when the session's stop flag is set.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "desktop/link/channel.hpp"
#include "desktop/state/app_handle.hpp"
#include "desktop/state/session_state.hpp"

namespace hv::desktop {

class SignalingClient;

struct StreamThreadStart {
  AppHandle app;
  std::shared_ptr<const SignalingClient> signaling;
  std::shared_ptr<ChannelHandle> channel;
  // Set by the host worker loop (or the session's teardown) to end the stream.
  SharedFlag stop;
  // Each operator message of at least 4 bytes that begins with "RUA1".
  std::function<void(std::span<const std::uint8_t>)> on_unattended_login;
  // The exchange of files: each operator message the stream's own kinds do not claim,
  // a step once per pass after that pass's messages (answering how soon it wants the
  // next), and the session's end.
  std::function<void(std::span<const std::uint8_t>)> on_other_message = {};
  std::function<std::chrono::steady_clock::duration()> after_messages = {};
  std::function<void()> on_end = {};
};

// The thread body: runs until the stop flag is set, then joins the receive thread it
// started and returns. The live permission flags, the verified flag, the capture
// settings and the link activity come from the application state's session; the screen
// is opened through the shell services' `open_screen` at the first frame round (and
// again every 3 s while that fails or after its connection was lost), the receive
// thread's input through their `open_injector`. The shared capture settings are reset to
// their defaults when the stream starts.
void run_stream_thread(StreamThreadStart start);

}  // namespace hv::desktop
