/*
 * Turns the operator's picture choice into a capture record, stores it in the shared session state
 * and sends it to the host. It also puts a new page's binary channel in place of the old one. The
 * stored settings join the two paths: what `set_capture_settings` writes is what
 * `attach_screen_channel` sends again later. Attaching copies shared values out under their own
 * locks and releases these before it emits or sends.
 */
#include "desktop/commands/stream_commands.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/utf8.hpp"
#include "desktop/commands/book_commands.hpp"
#include "desktop/signaling/signal.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/shared_state.hpp"
#include "screen_capture/monitors.hpp"
#include "screen_capture/stream_messages.hpp"
#include "shell/bridge.hpp"

namespace hv::desktop {

namespace {

namespace sc = screen_capture;

// " PRIMARY " becomes "primary" and "2" stays "2", while "-1" or "2a" gives the default selector.
// A number is not compared with the monitors that exist.
std::string monitor_from_choice(const std::optional<std::string>& text) {
  if (!text) return sc::default_monitor_selector();
  std::string s(core::utf8_trim(*text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s == "all" || s == "primary") return s;
  // `all_of` is true for an empty range, so without the first test an empty text would pass as a
  // number.
  if (!s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return s;
  return sc::default_monitor_selector();
}

// Sends the settings to the host when an encrypted channel is up; the result is not
// checked.
void send_capture_settings(AppState& state, const sc::CaptureSettings& settings) {
  if (auto handle = current_channel_handle(state)) {
    (void)channel_handle_send(*handle, *state.signaling, Role::Viewer,
                              sc::encode_capture_settings_frame(settings));
  }
}

}  // namespace

// Resolution and frame rate must match exactly, without the trimming and lower-casing the monitor
// gets: "720P" gives automatic.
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

std::expected<ViewerState, std::string> set_capture_settings(const AppHandle& app,
                                                             const CaptureChoice& choice) {
  AppState& state = app.state();
  const sc::CaptureSettings settings = capture_settings_from_choice(choice);
  // If this lock fails the choice is not stored, but the local copy is still sent below.
  if (auto shared = state.session.capture_settings->lock()) **shared = settings;
  send_capture_settings(state, settings);
  auto status = get_viewer_state(state);
  if (status) emit_viewer_status(app, *status);
  return status;
}

void attach_screen_channel(const AppHandle& app, std::shared_ptr<shell::BinaryChannel> channel) {
  AppState& state = app.state();
  std::shared_ptr<shell::BinaryChannel> replaced;
  {
    // The slot is locked only for the swap; the note to the old page is sent after its release.
    auto slot = state.session.screen_channel.lock();
    if (!slot) return;
    replaced = std::exchange(**slot, channel);
  }
  // Nothing is sent on the first attach, to a closed page, or when the same channel is attached
  // again, which would tell the page that it had replaced itself.
  if (replaced && replaced != channel && replaced->is_open()) {
    (void)replaced->send_note(kScreenMovedNote);
  }

  // During an operator session the new page has no picture and has not heard the host's
  // monitors: the last list is told again, and the settings in force are sent again, on
  // which the host sends its whole picture.
  std::optional<std::string> session_id;
  if (auto viewer = lock_viewer_state(state); viewer && (*viewer)->channel_encrypted) {
    session_id = (*viewer)->session_id;
  }
  if (!session_id) return;
  std::optional<sc::MonitorListMessage> monitors;
  if (auto kept = state.session.remote_monitors.lock(); kept && **kept) {
    // A list kept from an earlier session must not be shown as this host's monitors, so the
    // session ids have to agree.
    if ((**kept)->session_id == *session_id) monitors = (**kept)->list;
  }
  if (monitors) (void)app.events().emit("remote-monitors", sc::to_json(*monitors));
  std::optional<sc::CaptureSettings> settings;
  if (auto shared = state.session.capture_settings->lock()) settings = **shared;
  if (settings) send_capture_settings(state, *settings);
}

}  // namespace hv::desktop
