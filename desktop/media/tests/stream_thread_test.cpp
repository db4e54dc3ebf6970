// The host stream thread with a fake screen over a real loopback link.
#include "desktop/media/stream_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <tuple>
#include <utility>

#include "desktop/media/lasting_fault.hpp"
#include "desktop/media/tests/stream_harness.hpp"
#include "desktop/state/shared_state.hpp"
#include "platform/fake/fake_screen.hpp"
#include "screen_capture/controller.hpp"
#include "screen_capture/stream_pacing.hpp"
#include "testing/log_capture.hpp"
#include "testing/thread_refusal.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeScreen;
using platform::fake::FakeScreenState;
using testing::StreamHarness;

std::shared_ptr<FakeScreenState> two_monitors() {
  auto state = std::make_shared<FakeScreenState>();
  state->reset({{{0, 0, 320, 240}, false}, {{320, 0, 192, 128}, true}});
  state->fill({0, 0, 320, 240}, 30, 60, 90);
  state->fill({320, 0, 192, 128}, 200, 150, 100);
  return state;
}

platform::ScreenOpener opener(std::shared_ptr<FakeScreenState> state) {
  return [state]() -> std::expected<std::unique_ptr<platform::Screen>, std::string> {
    return std::make_unique<FakeScreen>(state);
  };
}

screen_capture::CaptureSettings settings_with_monitor(std::string monitor) {
  auto s = screen_capture::default_capture_settings();
  s.quality = 12;  // below any quality of the stream's own
  s.monitor = std::move(monitor);
  return s;
}

TEST(HostStream, NoPictureWhileCredentialsAreAwaitedOrSharingIsOffYetMessagesAreHandled) {
  auto screen = two_monitors();
  StreamHarness h;
  h.session().screen_enabled->store(true);
  h.session().unattended_verified->store(false);
  ASSERT_TRUE(h.start(opener(screen)));

  h.send(screen_capture::encode_ping(1234));
  const Bytes login{'R', 'U', 'A', '1', 'x'};
  h.send(login);
  h.send(screen_capture::encode_capture_settings_frame(settings_with_monitor("0")));
  EXPECT_EQ(h.receive_for(600ms), 0);
  EXPECT_EQ(h.pongs, std::vector<std::uint64_t>{1234});
  {
    std::lock_guard g(screen->lock);
    EXPECT_EQ(screen->opens + screen->slow_captures + screen->acquires, 0) << "nothing captured";
  }
  {
    std::lock_guard g(h.logins_lock);
    EXPECT_EQ(h.logins, std::vector<Bytes>{login});
  }
  EXPECT_EQ((*h.session().capture_settings->lock())->monitor, "0");

  h.session().unattended_verified->store(true);
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.canvas.width, 320u);  // the monitor the operator chose
  ASSERT_TRUE(h.monitors);
  EXPECT_EQ(h.monitors->selected, "0");
  EXPECT_EQ(h.monitors->monitors.size(), 2u);

  h.session().screen_enabled->store(false);
  h.receive_for(200ms);
  {
    std::lock_guard g(screen->lock);
    screen->fill({0, 0, 320, 240}, 0, 0, 255);
  }
  EXPECT_EQ(h.receive_for(600ms), 0);
  h.send(screen_capture::encode_ping(99));
  h.receive_for(300ms);
  EXPECT_EQ(h.pongs.back(), 99u);
}

TEST(HostStream, StillScreenIsNotReadAndADrawingIsReadWhereItHappened) {
  auto screen = two_monitors();
  StreamHarness h;
  h.session().screen_enabled->store(true);
  ASSERT_TRUE(h.start(opener(screen)));
  ASSERT_TRUE(h.settle());
  auto counts = [&] {
    std::lock_guard g(screen->lock);
    return std::tuple{screen->acquires, screen->grabs, screen->grabbed_pixels};
  };
  const auto [acquires, grabs, pixels] = counts();
  int messages = 0;
  ASSERT_TRUE(h.receive_until([&] {
    messages += h.receive_for(10ms);
    return std::get<0>(counts()) >= acquires + 30;
  }));
  EXPECT_EQ(messages, 0);
  EXPECT_EQ(std::get<1>(counts()), grabs) << "thirty rounds on a still screen read nothing";

  const int tiles_before = h.canvas.tile_frames;
  {
    std::lock_guard g(screen->lock);
    screen->fill({400, 20, 16, 16}, 0, 0, 255);
  }
  ASSERT_TRUE(h.receive_until([&] {
    h.receive_for(10ms);
    return h.canvas.tile_frames > tiles_before;
  }));
  EXPECT_EQ(std::get<1>(counts()), grabs + 1);
  EXPECT_EQ(std::get<2>(counts()), pixels + 16 * 16);
}

// What may have cost the operator its picture brings a whole picture of a still screen,
// once: another link (messages that went out on the dropped one may be lost), and the
// operator's capture settings, even unchanged ones (sent when it applies them and when a
// new page of it attaches, which has no picture yet).
TEST(HostStream, StillScreenIsSentWholeOnAnotherLinkAndOnCaptureSettings) {
  auto screen = two_monitors();
  StreamHarness h;
  h.session().screen_enabled->store(true);
  ASSERT_TRUE(h.start(opener(screen)));
  ASSERT_TRUE(h.settle());
  const std::pair<const char*, std::function<void()>> triggers[] = {
      {"another link",
       [&] {
         // The host's side first: its link changes once. (The viewer's first would let go
         // of the old link's other end, and the host may meet that end and drop its link
         // before it takes the new one: two changes, each rightly a whole picture.)
         auto pair = testing::direct_pair(h.host->session_id);
         ASSERT_TRUE(pair.host && pair.viewer);
         ASSERT_TRUE(h.host->bridge->install_relay_link(pair.host));
         ASSERT_TRUE(h.viewer->bridge->install_relay_link(pair.viewer));
       }},
      {"the settings in force",
       [&] {
         h.send(screen_capture::encode_capture_settings_frame(settings_with_monitor("primary")));
       }},
  };
  for (const auto& [what, trigger] : triggers) {
    SCOPED_TRACE(what);
    const int full_before = h.canvas.full_frames;
    EXPECT_EQ(h.receive_for(300ms), 0) << "a still screen sends nothing";
    trigger();
    ASSERT_TRUE(h.receive_until([&] { return h.canvas.full_frames > full_before; }));
    EXPECT_EQ(h.receive_for(300ms), 0) << "one whole picture, then nothing again";
    EXPECT_EQ(h.canvas.full_frames, full_before + 1);
  }
}

TEST(HostStream, BadSelectorsShowThePrimaryMonitorAndSettingsAreWrittenBack) {
  auto screen = two_monitors();
  StreamHarness h;
  h.session().screen_enabled->store(true);
  ASSERT_TRUE(h.start(opener(screen)));
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.canvas.width, 192u);

  // Each list differs from the one before, so each is sent at once.
  for (const char* selector : {"0", "7", "all", "left", "0", "00000000000000000000"}) {
    SCOPED_TRACE(selector);
    h.send(screen_capture::encode_capture_settings_frame(settings_with_monitor(selector)));
    h.monitors.reset();
    // A loaded host may act on the settings after a quiet spell: wait for the new list.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!h.monitors && std::chrono::steady_clock::now() < deadline) h.receive_for(100ms);
    ASSERT_TRUE(h.settle());
    const bool named = std::string_view(selector) == "0" || std::string_view(selector) == "all";
    ASSERT_TRUE(h.monitors);
    EXPECT_EQ(h.monitors->selected, named ? selector : "primary");
    EXPECT_EQ(h.canvas.width, std::string_view(selector) == "0"     ? 320u
                              : std::string_view(selector) == "all" ? 512u
                                                                    : 192u);
    // The operator's quality is replaced by the stream's own after the next round.
    auto shared = h.session().capture_settings->lock();
    ASSERT_TRUE(shared);
    EXPECT_GE((*shared)->quality, screen_capture::StreamController::kMinQuality);
    EXPECT_EQ((*shared)->monitor, selector);
  }
}

TEST(HostStream, WithheldAcknowledgementsPauseTheStreamAtThreeMessages) {
  auto screen = two_monitors();
  StreamHarness h;
  h.session().screen_enabled->store(true);
  ASSERT_TRUE(h.start(opener(screen)));
  ASSERT_TRUE(h.settle());

  auto keep_changing = [&](std::chrono::milliseconds duration) {
    int messages = 0;
    for (auto end = std::chrono::steady_clock::now() + duration;
         std::chrono::steady_clock::now() < end;) {
      static std::uint8_t shade = 0;
      {
        std::lock_guard g(screen->lock);
        screen->fill({330, 10, 64, 64}, shade += 37, 0, 0);
      }
      messages += h.receive_for(20ms);
    }
    return messages;
  };
  h.acknowledge = false;
  EXPECT_EQ(keep_changing(1000ms), 3);
  h.acknowledge = true;
  h.send(screen_capture::encode_ack(h.last_seq));
  EXPECT_GT(keep_changing(1000ms), 3);
  // An acknowledgement of 13 bytes is not one: the stream stays held at three.
  h.acknowledge = false;
  const int before = keep_changing(300ms);
  Bytes long_ack = screen_capture::encode_ack(h.last_seq);
  long_ack.push_back(0);
  h.send(long_ack);
  EXPECT_EQ(before + keep_changing(700ms), 3);
}

// The rate is the one the settings hold in each round, however they were set.
TEST(HostStream, FixedFrameRatePacesTheRounds) {
  struct Case {
    const char* name;
    bool by_message;  // the operator's HVS1; else written into the shared settings
  };
  for (const Case& c : {Case{"HVS1", true}, Case{"shared settings", false}}) {
    SCOPED_TRACE(c.name);
    auto screen = two_monitors();
    StreamHarness h;
    h.session().screen_enabled->store(true);
    ASSERT_TRUE(h.start(opener(screen)));
    ASSERT_TRUE(h.settle());
    auto settings = settings_with_monitor("primary");
    settings.fps = screen_capture::CaptureFps::F15;
    if (c.by_message) {
      h.send(screen_capture::encode_capture_settings_frame(settings));
    } else {
      **h.session().capture_settings->lock() = settings;
    }
    h.receive_for(200ms);
    int messages = 0;
    std::uint8_t shade = 0;
    for (auto end = std::chrono::steady_clock::now() + 1s;
         std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard g(screen->lock);
        screen->fill({330, 10, 64, 64}, shade += 37, 0, 0);
      }
      messages += h.receive_for(10ms);
    }
    EXPECT_LE(messages, 17) << "15 frames a second at most";
    EXPECT_GE(messages, 3);
  }
}

// What the program asked for as an operator does not carry over into a hosted session.
TEST(HostStream, EachStreamStartsFromTheDefaultSettings) {
  auto screen = two_monitors();
  StreamHarness h;
  auto leftover = settings_with_monitor("0");
  leftover.fps = screen_capture::CaptureFps::F15;
  leftover.resolution = screen_capture::CaptureResolution::P720;
  **h.session().capture_settings->lock() = leftover;
  h.session().screen_enabled->store(true);
  ASSERT_TRUE(h.start(opener(screen)));
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.canvas.width, 192u) << "the primary monitor, not the one asked for before";
  ASSERT_TRUE(h.monitors);
  EXPECT_EQ(h.monitors->selected, "primary");
  auto shared = **h.session().capture_settings->lock();
  EXPECT_EQ(shared.monitor, "primary");
  EXPECT_EQ(shared.fps, screen_capture::CaptureFps::Automatic);
  EXPECT_EQ(shared.resolution, screen_capture::CaptureResolution::Automatic);
}

// The host's receive thread cannot be started: the warning is logged and the screen is
// streamed all the same.
TEST(HostStream, StreamsOnWhenItsReceiveThreadCannotStart) {
  testing_support::LogCapture log("warn");
  ASSERT_TRUE(log.ok());
  auto screen = two_monitors();
  StreamHarness h;
  h.session().screen_enabled->store(true);
  hv::testing::ThreadRefusal refusal;
  std::atomic<bool> refused{false};
  ASSERT_TRUE(h.start(opener(screen), {}, [&] { refused = refusal.refuse(); }));
  std::optional<core::JsonValue> warning;
  for (auto end = std::chrono::steady_clock::now() + 15s;
       !warning && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    warning = log.find("hv_desktop::stream", "viewer inbox thread failed");
  }
  refusal.allow();
  ASSERT_TRUE(refused.load());
  ASSERT_TRUE(warning) << "no warning";
  ASSERT_TRUE(warning->find("error"));
  EXPECT_FALSE(warning->find("error")->text().empty());
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.canvas.width, 192u);
}

// The screen's connection breaks (its display server went away): the operator is told
// that the host has no monitor, and a screen opened again 3 s later streams on. The log
// says so once when the screen goes and once when it is back.
TEST(HostStream, LostScreenIsOpenedAgainAndTheOperatorToldMeanwhile) {
  testing_support::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto screen = two_monitors();
  StreamHarness h;
  h.session().screen_enabled->store(true);
  ASSERT_TRUE(h.start(opener(screen)));
  ASSERT_TRUE(h.settle());
  ASSERT_TRUE(h.monitors);
  EXPECT_EQ(h.monitors->monitors.size(), 2u);
  {
    std::lock_guard g(screen->lock);
    screen->connection_lost = true;
    screen->fill({320, 0, 192, 128}, 0, 0, 255);
  }
  ASSERT_TRUE(h.receive_until([&] { return h.monitors && h.monitors->monitors.empty(); }))
      << "the operator still sees monitors";
  // Opened again: the list and the changed picture come back.
  ASSERT_TRUE(h.receive_until([&] { return h.monitors && h.monitors->monitors.size() == 2u; }));
  ASSERT_TRUE(h.settle());
  ASSERT_EQ(h.canvas.width, 192u);
  EXPECT_GT(h.canvas.bgrx[2], 200) << "the red of the picture after the loss";
  const auto failure = log.find("hv_desktop::stream", "screen capture failed");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->find("error")->text(), "ekran boyutu alınamadı");
  EXPECT_EQ(log.levels("hv_desktop::stream", "screen capture failed"),
            std::vector<std::string>{"WARN"});
  EXPECT_EQ(log.levels("hv_desktop::stream", "screen capture resumed"),
            std::vector<std::string>{"INFO"});
}

// A host without a screen (no display): the operator is told by an empty monitor list, and
// the host's own status no longer says that the screen is shared, but that there is none.
TEST(HostStream, HostWithoutScreenSaysSoOnBothSides) {
  StreamHarness h;
  {
    auto host = lock_client_state(h.t.s());
    ASSERT_TRUE(host.has_value());
    ASSERT_TRUE((*host)->offer_connection_request(authentication::InboxItem{"r1", "Ofis", 5}));
    ASSERT_TRUE((*host)->accept_connection_request().has_value());
    (*host)->record_secure_session(std::string(StreamHarness::kSessionId), 9'000'000'000'000ULL,
                                   authentication::Permissions{true});
    (*host)->set_channel_flags(true, true);
  }
  h.session().screen_enabled->store(true);
  ASSERT_TRUE(h.start({}));
  ASSERT_TRUE(h.receive_until([&] { return h.monitors.has_value(); }));
  EXPECT_TRUE(h.monitors->monitors.empty());
  EXPECT_EQ(h.canvas.width, 0u);
  std::vector<std::string> statuses;
  for (const auto& e : h.t.events->events()) {
    if (e.name == "client-status") statuses.push_back(e.payload);
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(statuses.back().find(R"("screenSharing":false,"screenMissing":true,)"),
            std::string::npos)
      << statuses.back();
}

TEST(HostStream, OversizedPictureIsReplacedBySmallerWholePicture) {
  auto screen = std::make_shared<FakeScreenState>();
  // Noise: its JPEG at quality 70 is far above the limit, at 40 below it.
  screen->reset({{{0, 0, 1280, 720}, true}});
  std::uint32_t noise = 12345;
  for (auto& b : screen->desktop.pixels) {
    noise = noise * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(noise >> 16);
  }
  StreamHarness h;
  h.session().screen_enabled->store(true);
  ASSERT_TRUE(h.start(opener(screen)));
  std::optional<Bytes> first;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !first && std::chrono::steady_clock::now() < end;) {
    for (auto& [seq, m] : channel_receive(*h.viewer, *h.signaling, Role::Client, h.last_seq)) {
      h.last_seq = std::max(h.last_seq, seq);
      if (screen_capture::peek_frame_header(m).kind != screen_capture::FrameKind::NotScreenFrame) {
        first = std::move(m);
        break;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(first);
  const auto header = screen_capture::peek_frame_header(*first);
  EXPECT_EQ(header.kind, screen_capture::FrameKind::FullFrame);
  EXPECT_LT(header.quality, 70);
  EXPECT_LT(first->size(), screen_capture::kOversizeLimit) << "quality " << int{header.quality};
  // The stream's quality stepped down by 10 (slow rounds on a busy machine may take it
  // lower still) and is shown in the shared settings.
  h.receive_for(300ms);
  EXPECT_LE((*h.session().capture_settings->lock())->quality, 60);
}

TEST(HostStream, LastingCaptureFailureIsLoggedOnce) {
  testing_support::LogCapture log("warn");
  ASSERT_TRUE(log.ok());
  auto screen = two_monitors();
  screen->monitors_error = "display gone";
  StreamHarness h;
  h.session().screen_enabled->store(true);
  ASSERT_TRUE(h.start(opener(screen)));
  EXPECT_EQ(h.receive_for(1500ms), 0);
  h.stop->store(true);
  h.thread.reset();
  int failures = 0;
  for (const auto& e : log.events("hv_desktop::stream")) {
    if (e.find("message")->text() != "screen capture failed") continue;
    ++failures;
    EXPECT_EQ(e.find("error")->text(), "ekran boyutu alınamadı");
    EXPECT_EQ(e.find("detail")->text(), "display gone");
  }
  EXPECT_EQ(failures, 1);
}

// However long a failure lasts, it is logged when it starts, when it changes and when it
// ends.
TEST(LastingFault, LoggedWhenItStartsChangesAndEnds) {
  LastingFault fault;
  EXPECT_FALSE(fault.ends()) << "nothing went on";
  EXPECT_TRUE(fault.begins("no screen"));
  for (int round = 0; round < 100; ++round) EXPECT_FALSE(fault.begins("no screen"));
  EXPECT_TRUE(fault.begins("connection lost"));
  EXPECT_TRUE(fault.ends());
  EXPECT_FALSE(fault.ends());
  EXPECT_TRUE(fault.begins("no screen")) << "the same failure again after its end";
}

}  // namespace
}  // namespace hv::desktop
