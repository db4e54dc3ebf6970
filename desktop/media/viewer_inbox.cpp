#include "desktop/media/viewer_inbox.hpp"

#include <chrono>
#include <thread>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/message_tags.hpp"
#include "desktop/signaling/signal.hpp"
#include "input_control/frames.hpp"
#include "input_control/injection.hpp"
#include "platform/linux/x11/xtest_injector.hpp"
#include "screen_capture/monitors.hpp"

namespace hv::desktop {

namespace {

constexpr std::string_view kTarget = "hv_desktop::stream";

// Stands in when no display can take input: every event fails.
class NoDesktopInjector final : public platform::InputInjector {
 public:
  std::optional<platform::ScreenArea> primary_screen() override { return std::nullopt; }
  bool move_pointer(std::int32_t, std::int32_t) override { return false; }
  bool press_button(platform::PointerButton, bool) override { return false; }
  std::optional<platform::KeyNumber> key_for(platform::KeySymbol) override { return std::nullopt; }
  bool press_key(platform::KeyNumber, bool) override { return false; }
  bool type_character(char32_t) override { return false; }
};

std::shared_ptr<platform::InputInjector> desktop_injector() {
  auto opened = platform::x11::open_xtest_injector();
  if (opened) return std::move(*opened);
  core::log_warn(kTarget, "input injection unavailable", {{"error", opened.error()}});
  return std::make_shared<NoDesktopInjector>();
}

// Applies one input frame of the operator; a frame that does not decode is dropped
// without a word. Only the error's text is logged: key codes and typed text never are.
class InputFrames {
 public:
  explicit InputFrames(const ViewerInboxStart& start)
      : start_(start),
        injector_(start.injector ? start.injector : desktop_injector()),
        input_(*injector_) {}

  void mouse(core::ByteView frame) {
    auto event = input_control::decode_mouse_frame(frame);
    if (!event) return;
    auto applied = input_.apply_mouse_event(allowed(start_.mouse_enabled), *event, captured());
    if (!applied) log_ignored("mouse event ignored", applied.error());
  }

  void keyboard(core::ByteView frame) {
    auto event = input_control::decode_keyboard_frame(frame);
    if (!event) return;
    auto applied = input_.apply_keyboard_event(allowed(start_.keyboard_enabled), *event);
    if (!applied) log_ignored("keyboard event ignored", applied.error());
  }

  // What the operator holds goes up as soon as the host takes that control away.
  void release_what_is_no_longer_allowed() {
    if (!allowed(start_.mouse_enabled)) input_.release_buttons();
    if (!allowed(start_.keyboard_enabled)) input_.release_keys();
  }

 private:
  bool allowed(const SharedFlag& flag) const { return flag->load() && start_.verified->load(); }

  std::optional<platform::ScreenArea> captured() const {
    if (!start_.capture_rect) return std::nullopt;
    auto slot = start_.capture_rect->lock();
    if (!slot || !**slot) return std::nullopt;
    return screen_capture::screen_area(***slot);
  }

  static void log_ignored(std::string_view message, input_control::InputError error) {
    core::log_debug(kTarget, message, {{"error", input_control::input_error_text(error)}});
  }

  const ViewerInboxStart& start_;
  std::shared_ptr<platform::InputInjector> injector_;
  // Declared after the injector, so it releases through it before the injector goes.
  input_control::RemoteInput input_;
};

}  // namespace

void run_viewer_inbox(ViewerInboxStart start) {
  InputFrames input(start);
  std::uint64_t last_seq = 0;
  bool stream_gone = false;
  const auto on_message = [&](std::uint64_t, std::span<const std::uint8_t> message) {
    if (stream_gone) return;
    start.link_activity->last_message_unix_ms.store(core::system_clock().unix_ms());
    if (message.size() == 4 && core::starts_with_tag(message, core::tags::kBye)) {
      start.link_activity->bye_received.store(true);
    } else if (core::starts_with_tag(message, core::tags::kMouse)) {
      input.mouse(message);
    } else if (core::starts_with_tag(message, core::tags::kKeyboard)) {
      input.keyboard(message);
    } else if (!start.to_stream->push(Bytes(message.begin(), message.end()))) {
      stream_gone = true;
    }
  };
  while (!start.stop->load() && !stream_gone) {
    input.release_what_is_no_longer_allowed();
    // Over a link the pause is a wait for the next message, which ends it at once, so
    // input and acknowledgements are acted on as they arrive.
    const bool linked = start.channel->bridge && start.channel->bridge->relay_link_active();
    const auto wait = linked ? std::chrono::microseconds(3000) : std::chrono::microseconds(0);
    last_seq = channel_receive_each(*start.channel, *start.signaling, Role::Viewer, last_seq, wait,
                                    on_message);
    if (!linked) std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
}

}  // namespace hv::desktop
