#include "desktop/commands/input_commands.hpp"

#include "desktop/media/input_sender.hpp"
#include "desktop/state/shared_state.hpp"

namespace hv::desktop {

namespace {

// Whether the operator may send this input now: a session is open, its channel is
// encrypted and the host's last permissions grant it. The lock's text when the
// operator side cannot be read.
std::expected<bool, std::string> input_granted(AppState& state,
                                               bool authentication::Permissions::*input) {
  auto viewer = lock_viewer_state(state);
  if (!viewer) return std::unexpected(viewer.error());
  const ViewerRuntime& v = **viewer;
  return v.session_id.has_value() && v.channel_encrypted && v.granted.*input;
}

std::expected<void, std::string> queue_if_granted(const AppHandle& app,
                                                  bool authentication::Permissions::*input,
                                                  std::string_view refusal, InputItem item) {
  auto granted = input_granted(app.state(), input);
  if (!granted) return std::unexpected(granted.error());
  if (!*granted) return std::unexpected(std::string(refusal));
  queue_input_event(app, std::move(item));
  return {};
}

}  // namespace

std::expected<void, std::string> send_mouse_event(const AppHandle& app,
                                                  input_control::MouseEvent event) {
  return queue_if_granted(app, &authentication::Permissions::mouse, kMouseControlOff, event);
}

std::expected<void, std::string> send_keyboard_event(const AppHandle& app,
                                                     input_control::KeyboardEvent event) {
  return queue_if_granted(app, &authentication::Permissions::keyboard, kKeyboardControlOff,
                          std::move(event));
}

}  // namespace hv::desktop
