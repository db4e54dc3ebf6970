#include "desktop/media/viewer_inbox.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <thread>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/message_tags.hpp"
#include "desktop/signaling/signal.hpp"
#include "input_control/frames.hpp"
#include "input_control/injection.hpp"
#include "screen_capture/monitors.hpp"

namespace hv::desktop {

namespace {

constexpr std::string_view kTarget = "hv_desktop::stream";
constexpr std::chrono::microseconds kLinkWait = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kEnvelopePollPause{60};

// Stands in while no desktop takes input: every event fails.
class NoDesktopInjector final : public platform::InputInjector {
 public:
  bool connected() const override { return false; }
  std::optional<platform::ScreenArea> primary_screen() override { return std::nullopt; }
  bool move_pointer(std::int32_t, std::int32_t) override { return false; }
  bool press_button(platform::PointerButton, bool) override { return false; }
  std::optional<platform::KeyNumber> key_at(platform::ScanCode) override { return std::nullopt; }
  bool press_key(platform::KeyNumber, bool) override { return false; }
  bool type_character(char32_t) override { return false; }
};

// The desktop's input for one receive thread. A desktop that cannot be opened, or whose
// connection breaks (its display server went away), is opened again when input arrives,
// at most every 3 s, so that a display that comes back takes input again; meanwhile every
// event fails.
class DesktopInput {
 public:
  explicit DesktopInput(platform::InjectorOpener open) : open_(std::move(open)) { open_desktop(); }

  input_control::RemoteInput& get() {
    if (!injector_->connected() && open_ && std::chrono::steady_clock::now() >= retry_at_) {
      open_desktop();
    }
    return *input_;
  }
  // Without trying to open the desktop again.
  input_control::RemoteInput& current() { return *input_; }

 private:
  void open_desktop() {
    std::expected<std::shared_ptr<platform::InputInjector>, std::string> opened =
        std::unexpected(std::string("no desktop"));
    if (open_) opened = open_();
    // What the old desktop still held is let go of before it goes.
    input_.reset();
    if (opened) {
      injector_ = std::move(*opened);
      unavailable_told_ = false;
    } else {
      if (!unavailable_told_) {
        core::log_warn(kTarget, "input injection unavailable", {{"error", opened.error()}});
      }
      unavailable_told_ = true;
      injector_ = std::make_shared<NoDesktopInjector>();
      retry_at_ = std::chrono::steady_clock::now() + kReopenAfter;
    }
    input_.emplace(*injector_);
  }

  static constexpr std::chrono::seconds kReopenAfter{3};

  platform::InjectorOpener open_;
  std::shared_ptr<platform::InputInjector> injector_;
  // Declared after the injector, so it releases through it before the injector goes.
  std::optional<input_control::RemoteInput> input_;
  std::chrono::steady_clock::time_point retry_at_;
  bool unavailable_told_ = false;
};

// Applies one input frame of the operator; a frame that does not decode is dropped
// without a word. Only the error's text is logged: key codes and typed text never are.
class InputFrames {
 public:
  explicit InputFrames(const ViewerInboxStart& start)
      : start_(start), desktop_(start.open_injector) {}

  void mouse(core::ByteView frame) {
    auto event = input_control::decode_mouse_frame(frame);
    if (!event) return;
    auto applied =
        desktop_.get().apply_mouse_event(allowed(start_.mouse_enabled), *event, captured());
    if (!applied) log_ignored("mouse event ignored", applied.error());
  }

  void keyboard(core::ByteView frame) {
    auto event = input_control::decode_keyboard_frame(frame);
    if (!event) return;
    auto applied = desktop_.get().apply_keyboard_event(allowed(start_.keyboard_enabled), *event);
    if (!applied) log_ignored("keyboard event ignored", applied.error());
  }

  // What the operator holds goes up as soon as the host takes that control away.
  void release_what_is_no_longer_allowed() {
    if (!allowed(start_.mouse_enabled)) desktop_.current().release_buttons();
    if (!allowed(start_.keyboard_enabled)) desktop_.current().release_keys();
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
  DesktopInput desktop_;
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
      if (start.channel->bridge) start.channel->bridge->expect_end();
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
    // input and acknowledgements are acted on as they arrive. It also ends when the
    // session stops or its permissions change (the link's receivers are interrupted
    // then), and after a second, when the server is due to be asked for envelopes.
    const bool linked = start.channel->bridge && start.channel->bridge->relay_link_active();
    const auto wait = linked ? kLinkWait : std::chrono::microseconds(0);
    last_seq = channel_receive_each(*start.channel, *start.signaling, Role::Viewer, last_seq, wait,
                                    on_message);
    if (!linked) std::this_thread::sleep_for(kEnvelopePollPause);
  }
  // The stream thread may be waiting for a message: it sees the stop now.
  start.to_stream->wake();
}

}  // namespace hv::desktop
