#include "desktop/commands/stream_commands.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "desktop/signaling/signal.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/shared_state.hpp"
#include "screen_capture/stream_messages.hpp"
#include "shell/bridge.hpp"

namespace hv::desktop {

namespace {

namespace sc = screen_capture;

std::string monitor_from_choice(const std::optional<std::string>& text) {
  if (!text) return sc::default_monitor_selector();
  std::string s(core::utf8_trim(*text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s == "all" || s == "primary") return s;
  if (!s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return s;
  return sc::default_monitor_selector();
}

std::string_view resolution_text(sc::CaptureResolution r) {
  switch (r) {
    case sc::CaptureResolution::P720:
      return "720p";
    case sc::CaptureResolution::P1080:
      return "1080p";
    case sc::CaptureResolution::Automatic:
      return "automatic";
  }
  return "automatic";
}

std::string_view fps_text(sc::CaptureFps f) {
  switch (f) {
    case sc::CaptureFps::F15:
      return "15";
    case sc::CaptureFps::F30:
      return "30";
    case sc::CaptureFps::F60:
      return "60";
    case sc::CaptureFps::Automatic:
      return "automatic";
  }
  return "automatic";
}

// The signalling server's base address: `signaling_url`, or `api_url` when it is empty.
std::string server_address(const AppState& state) {
  const auto& network = state.config.network;
  return network.signaling_url.empty() ? network.api_url : network.signaling_url;
}

}  // namespace

sc::CaptureSettings capture_settings_from_choice(const CaptureChoice& choice) {
  sc::CaptureSettings s;
  s.resolution = choice.resolution == "720p"    ? sc::CaptureResolution::P720
                 : choice.resolution == "1080p" ? sc::CaptureResolution::P1080
                                                : sc::CaptureResolution::Automatic;
  s.fps = choice.fps == "15"   ? sc::CaptureFps::F15
          : choice.fps == "30" ? sc::CaptureFps::F30
          : choice.fps == "60" ? sc::CaptureFps::F60
                               : sc::CaptureFps::Automatic;
  s.quality = 55;
  s.scale_percent = 100;
  s.monitor = monitor_from_choice(choice.monitor);
  return s;
}

void capture_settings_snapshot(SessionState& session, ViewerState& state) {
  auto settings = session.capture_settings->lock();
  if (!settings) return;
  state.capture_resolution = resolution_text((*settings)->resolution);
  state.capture_fps = fps_text((*settings)->fps);
  state.capture_monitor = (*settings)->monitor;
}

std::expected<ViewerState, std::string> set_capture_settings(const AppHandle& app,
                                                             const CaptureChoice& choice,
                                                             const ViewerSnapshot& snapshot) {
  AppState& state = app.state();
  const sc::CaptureSettings settings = capture_settings_from_choice(choice);
  if (auto shared = state.session.capture_settings->lock()) **shared = settings;
  if (auto channel = state.session.secure_channel.lock();
      channel && **channel && (**channel)->key) {
    const SignalingClient signaling(server_address(state));
    channel_send(signaling, ***channel, Role::Viewer, sc::encode_capture_settings_frame(settings));
  }
  auto viewer = lock_viewer_state(state);
  if (!viewer) return std::unexpected(viewer.error());
  ViewerState status = snapshot(**viewer);
  capture_settings_snapshot(state.session, status);
  emit_viewer_status(app, status);
  return status;
}

void attach_screen_channel(SessionState& session, std::shared_ptr<shell::BinaryChannel> channel) {
  if (auto slot = session.screen_channel.lock()) **slot = std::move(channel);
}

}  // namespace hv::desktop
