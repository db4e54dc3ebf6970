#pragma once
// An operator's application state and a host's receive thread joined by a real direct
// link on loopback with one session key: what the operator's input commands queue
// reaches the host's injector. No signalling server: both sides use a client without one.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "authentication/secret.hpp"
#include "desktop/media/viewer_inbox.hpp"
#include "desktop/signaling/signal.hpp"
#include "desktop/state/shared_state.hpp"
#include "platform/fake/fake_input_injector.hpp"
#include "testing/link_pair.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop::testing {

inline constexpr const char* kInputSession = "0f5e3c2a-6b1d-4e7f-8a9b-1c2d3e4f5a6b";

// Polls `done` every 5 ms for at most 5 s.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline SecureChannel keyed_channel(std::shared_ptr<RelayBridge> bridge, Role role) {
  auto channel = new_secure_channel(kInputSession, authentication::generate_ephemeral_keypair(),
                                    std::move(bridge), role);
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  channel.key = authentication::Secret32(std::span<const std::uint8_t, 32>(key));
  return channel;
}

// The recording injector behind a lock, for a test that watches the host's thread.
class SharedRecorder final : public platform::InputInjector {
 public:
  bool connected() const override { return true; }
  std::optional<platform::ScreenArea> primary_screen() override {
    std::lock_guard g(lock_);
    return fake_.primary_screen();
  }
  bool move_pointer(std::int32_t x, std::int32_t y) override {
    std::lock_guard g(lock_);
    return fake_.move_pointer(x, y);
  }
  bool press_button(platform::PointerButton button, bool down) override {
    std::lock_guard g(lock_);
    return fake_.press_button(button, down);
  }
  std::optional<platform::KeyNumber> key_at(platform::ScanCode scancode) override {
    std::lock_guard g(lock_);
    return fake_.key_at(scancode);
  }
  bool press_key(platform::KeyNumber key, bool down) override {
    std::lock_guard g(lock_);
    return fake_.press_key(key, down);
  }
  bool type_character(char32_t character) override {
    std::lock_guard g(lock_);
    return fake_.type_character(character);
  }
  std::vector<std::string> calls() {
    std::lock_guard g(lock_);
    return fake_.calls;
  }
  bool wait_for_calls(std::size_t count) {
    return eventually([&] { return calls().size() >= count; });
  }

 private:
  std::mutex lock_;
  platform::FakeInputInjector fake_;
};

class InputLink {
 public:
  // The operator side's session is open and encrypted, with mouse and keyboard granted;
  // the host's flags allow both.
  void open() {
    pair_ = direct_pair(kInputSession);
    ASSERT_TRUE(pair_.host && pair_.viewer);
    AppState& op = operator_app.s();
    ASSERT_TRUE(op.session.relay_bridge->install_relay_link(pair_.viewer));
    **op.session.secure_channel.lock() = keyed_channel(op.session.relay_bridge, Role::Viewer);
    {
      auto viewer = lock_viewer_state(op);
      ASSERT_TRUE(viewer);
      (*viewer)->session_id = kInputSession;
      (*viewer)->channel_encrypted = true;
      (*viewer)->granted.mouse = true;
      (*viewer)->granted.keyboard = true;
    }
    auto host_bridge = std::make_shared<RelayBridge>();
    ASSERT_TRUE(host_bridge->install_relay_link(pair_.host));
    host_channel_ = channel_handle(keyed_channel(host_bridge, Role::Client));
    ASSERT_TRUE(host_channel_);
  }

  // Starts the host's receive thread with `injector`.
  void start_host(std::shared_ptr<platform::InputInjector> injector) {
    host_thread_ = std::jthread([this, injector] {
      run_viewer_inbox(
          {.channel = host_channel_,
           .signaling = no_server,
           .stop = stop,
           .link_activity = activity,
           .mouse_enabled = mouse,
           .keyboard_enabled = keyboard,
           .verified = verified,
           .to_stream = to_stream,
           .open_injector = [injector]()
               -> std::expected<std::shared_ptr<platform::InputInjector>, std::string> {
             return injector;
           },
           .capture_rect = capture_rect});
      host_ended.store(true);
    });
  }

  // Sends raw bytes from the operator as one session message, beside the sender thread.
  bool send_raw(std::span<const std::uint8_t> message) {
    auto handle = [&] {
      auto channel = operator_app.s().session.secure_channel.lock();
      return channel_handle(***channel);
    }();
    return channel_handle_send(*handle, *no_server, Role::Viewer, message);
  }

  // Ends the host's thread (as the session's stop flag does) and waits for it.
  void stop_host() {
    stop->store(true);
    if (host_channel_) host_channel_->bridge->interrupt_receivers();
    if (host_thread_.joinable()) host_thread_.join();
  }

  ~InputLink() { stop_host(); }

  TestApp operator_app;
  std::shared_ptr<const SignalingClient> no_server = std::make_shared<SignalingClient>("");
  SharedFlag stop = make_shared_flag(false);
  std::atomic<bool> host_ended{false};
  std::shared_ptr<LinkActivity> activity = std::make_shared<LinkActivity>();
  SharedFlag mouse = make_shared_flag(true);
  SharedFlag keyboard = make_shared_flag(true);
  SharedFlag verified = make_shared_flag(true);
  std::shared_ptr<MessageQueue> to_stream = std::make_shared<MessageQueue>();
  std::shared_ptr<core::Guarded<std::optional<screen_capture::CaptureRect>>> capture_rect =
      std::make_shared<core::Guarded<std::optional<screen_capture::CaptureRect>>>();

 private:
  LinkPair pair_;
  std::shared_ptr<ChannelHandle> host_channel_;
  std::jthread host_thread_;
};

}  // namespace hv::desktop::testing
