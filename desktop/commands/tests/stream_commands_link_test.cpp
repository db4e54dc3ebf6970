// The screen channel command against a host end over a real direct link: which page
// the operator's screen goes to, and what a page that attaches during a session is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "authentication/channel_crypto.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/stream_commands.hpp"
#include "desktop/link/channel.hpp"
#include "desktop/state/shared_state.hpp"
#include "screen_capture/monitors.hpp"
#include "screen_capture/stream_messages.hpp"
#include "shell/bridge.hpp"
#include "testing/channel_pair.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

namespace sc = screen_capture;
using namespace std::chrono_literals;

class RecordingChannel final : public shell::BinaryChannel {
 public:
  explicit RecordingChannel(std::string window) : window_(std::move(window)) {}
  bool send(std::span<const std::uint8_t>) override { return true; }
  bool send_note(std::string_view text) override {
    notes.emplace_back(text);
    return true;
  }
  bool is_open() const override { return open; }
  const std::string& window() const override { return window_; }
  std::vector<std::string> notes;
  bool open = true;

 private:
  std::string window_;
};

class Channels final : public shell::ChannelDirectory {
 public:
  std::shared_ptr<shell::BinaryChannel> find_channel(std::string_view id,
                                                     std::string_view window) const override {
    auto it = channels.find(std::string(id));
    if (it == channels.end() || it->second->window() != window) return nullptr;
    return it->second;
  }
  std::map<std::string, std::shared_ptr<shell::BinaryChannel>> channels;
};

TEST(AttachScreenChannel, TheLastAttachedChannelOfTheCallingWindowIsKept) {
  testing::TestApp t;
  shell::CommandRegistry registry;
  register_commands(registry, t.handle());
  auto command = registry.find("attach_screen_channel");
  ASSERT_TRUE(command);
  Channels directory;
  auto first = std::make_shared<RecordingChannel>("main");
  auto second = std::make_shared<RecordingChannel>("main");
  directory.channels = {
      {"c1", first}, {"c2", second}, {"c3", std::make_shared<RecordingChannel>("chat")}};
  auto call = [&](std::string_view json) {
    auto args = core::parse_json(json);
    EXPECT_TRUE(args);
    return command->handler(shell::CommandCall("main", *args, directory));
  };
  auto slot = [&] { return **t.s().session.screen_channel.lock(); };

  EXPECT_FALSE(slot());
  ASSERT_TRUE(call(R"({"channel":"c1"})"));
  EXPECT_EQ(slot(), first);
  ASSERT_TRUE(call(R"({"channel":"c2"})"));
  EXPECT_EQ(slot(), second);
  EXPECT_EQ(first.use_count(), 2) << "the first channel is released";
  // Another window's channel, an unknown id or no id change nothing.
  for (const char* refused : {R"({"channel":"c3"})", R"({"channel":"nope"})", R"({})"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(call(refused));
    EXPECT_EQ(slot(), second);
  }
}

// A page that attaches during an operator session (a reload, the address opened in
// another tab) is brought up to date at once: the page it replaces is told, the host's
// last monitor list of this session is emitted again, and the settings in force go to
// the host, which answers with its whole picture. Outside a session nothing is sent.
TEST(AttachScreenChannel, APageAttachedDuringASessionIsBroughtUpToDate) {
  const std::string session_id = "0f3b2a1c-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  testing::TestApp t;
  auto link = testing::direct_pair(session_id);
  ASSERT_TRUE(link.host && link.viewer);
  ASSERT_TRUE(t.s().session.relay_bridge->install_relay_link(link.viewer));
  auto channel = new_secure_channel(session_id, authentication::generate_ephemeral_keypair(),
                                    t.s().session.relay_bridge, Role::Viewer);
  const auto key = authentication::generate_ephemeral_keypair().secret;
  channel.key = key;
  **t.s().session.secure_channel.lock() = std::move(channel);
  auto host = testing::handle_on(session_id, link.host, key);
  auto in_force = sc::default_capture_settings();
  in_force.monitor = "1";
  **t.s().session.capture_settings->lock() = in_force;
  const sc::MonitorListMessage monitors{{{0, 1920, 1080, 0, 0, true}}, "primary"};

  auto monitor_events = [&] {
    std::vector<std::string> out;
    for (const auto& e : t.events->events()) {
      if (e.name == "remote-monitors") out.push_back(e.payload);
    }
    return out;
  };
  std::uint64_t highest = 0;
  auto settings_at_host = [&](std::chrono::milliseconds wait) {
    std::vector<sc::CaptureSettings> out;
    const auto end = std::chrono::steady_clock::now() + wait;
    do {
      for (auto& [seq, m] : channel_receive(*host, *t.s().signaling, Role::Viewer, highest)) {
        highest = std::max(highest, seq);
        if (auto settings = sc::decode_capture_settings_frame(m)) out.push_back(*settings);
      }
    } while (out.empty() && std::chrono::steady_clock::now() < end);
    return out;
  };

  // Before the session is open: the replaced page is told all the same, nothing else.
  **t.s().session.remote_monitors.lock() = SessionState::RemoteMonitors{session_id, monitors};
  auto first = std::make_shared<RecordingChannel>("main");
  auto second = std::make_shared<RecordingChannel>("main");
  attach_screen_channel(t.handle(), first);
  attach_screen_channel(t.handle(), second);
  EXPECT_EQ(first->notes, std::vector<std::string>{std::string(kScreenMovedNote)});
  EXPECT_TRUE(monitor_events().empty());
  EXPECT_TRUE(settings_at_host(300ms).empty());

  {
    auto viewer = lock_viewer_state(t.s());
    ASSERT_TRUE(viewer);
    (*viewer)->session_id = session_id;
    (*viewer)->channel_encrypted = true;
  }
  // The page of a reload: the one before it has closed and is not told.
  second->open = false;
  auto third = std::make_shared<RecordingChannel>("main");
  attach_screen_channel(t.handle(), third);
  EXPECT_TRUE(second->notes.empty());
  EXPECT_EQ(monitor_events(), std::vector<std::string>{core::write_json(sc::to_json(monitors))});
  const auto sent = settings_at_host(10s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].monitor, "1");
  EXPECT_EQ(sc::encode_capture_settings_frame(sent[0]),
            sc::encode_capture_settings_frame(in_force));

  // A list kept from an earlier session is not told to a page of this one.
  **t.s().session.remote_monitors.lock() = SessionState::RemoteMonitors{"earlier", monitors};
  attach_screen_channel(t.handle(), std::make_shared<RecordingChannel>("main"));
  EXPECT_EQ(monitor_events().size(), 1u);
  EXPECT_EQ(third->notes, std::vector<std::string>{std::string(kScreenMovedNote)});
}

}  // namespace
}  // namespace hv::desktop
