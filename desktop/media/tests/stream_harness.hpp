/*
 * Runs a host's stream thread against an operator played by the test, both in one process and
 * joined by a direct link with one shared key. `start` wires the two channel handles and launches
 * the thread; from then on the test steers the host through the shared session state and through
 * messages it sends as the operator. Nothing is received in the background: the operator's end
 * moves only while a receive method runs on the test's thread, which feeds `Canvas` and
 * acknowledges. `start` is to be called once, before any sending or receiving.
 */
#pragma once
// A hosted session's stream thread over a real loopback link, and the operator's end of
// it: receives, acknowledges on demand and rebuilds the picture from the screen messages.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "authentication/channel_crypto.hpp"
#include "core/bytes.hpp"
#include "core/message_tags.hpp"
#include "desktop/media/stream_thread.hpp"
#include "desktop/signaling/signal.hpp"
#include "screen_capture/monitors.hpp"
#include "screen_capture/stream_messages.hpp"
#include "screen_capture/tests/jpeg_decode.hpp"
#include "testing/link_pair.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop::testing {

using namespace std::chrono_literals;

// The operator's picture, rebuilt from HVF2 and HVT2 messages.
struct Canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgrx;
  int full_frames = 0;
  int tile_frames = 0;

  // False when the message is a screen message that does not decode.
  bool apply(std::span<const std::uint8_t> m) {
    core::ByteReader r(m);
    if (core::starts_with_tag(m, core::tags::kFullFrame)) {
      r.tag(core::tags::kFullFrame);
      const std::uint16_t w = r.u16(), h = r.u16();
      // These fields are read only to move past them; one `ok()` after the last read covers the
      // whole header.
      r.u8();
      r.u8();
      r.u64();
      const auto jpeg = r.bytes(r.u32());
      if (!r.ok()) return false;
      auto decoded = screen_capture::test_support::decode_jpeg(jpeg);
      // The picture must have the announced size, because the tile copy below computes its offsets
      // in `bgrx` from `width` and `height`.
      if (!decoded || decoded->width != w || decoded->height != h) return false;
      width = w;
      height = h;
      bgrx = std::move(decoded->bgrx);
      ++full_frames;
      return true;
    }
    if (core::starts_with_tag(m, core::tags::kTileFrame)) {
      r.tag(core::tags::kTileFrame);
      const std::uint16_t w = r.u16(), h = r.u16(), size = r.u16(), count = r.u16();
      r.u64();
      // Tiles only patch a picture of the same size, so one that comes before the first full frame
      // fails here, with `width` still 0.
      if (w != width || h != height || size != 64) return false;
      for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint16_t col = r.u16(), row = r.u16();
        const auto jpeg = r.bytes(r.u32());
        if (!r.ok()) return false;
        auto tile = screen_capture::test_support::decode_jpeg(jpeg);
        if (!tile) return false;
        for (int y = 0; y < tile->height; ++y) {
          // On a picture 192 wide, the tile at column 2, row 1 starts at px 128, py 64, which is
          // byte (64 * 192 + 128) * 4 = 49664. Tiles at the right and bottom edges must come
          // already cut to the picture, as one reaching past it is refused.
          const std::size_t py = std::size_t{row} * 64 + static_cast<std::size_t>(y);
          const std::size_t px = std::size_t{col} * 64;
          if (py >= height || px + static_cast<std::size_t>(tile->width) > width) return false;
          std::copy_n(&tile->bgrx[static_cast<std::size_t>(y * tile->width) * 4],
                      static_cast<std::size_t>(tile->width) * 4, &bgrx[(py * width + px) * 4]);
        }
      }
      ++tile_frames;
      return r.ok();
    }
    return true;
  }
};

struct StreamHarness {
  static constexpr std::string_view kSessionId = "5b0c7e2a-1d3f-4a5b-9c6d-7e8f9a0b1c2d";
  TestApp t;
  std::shared_ptr<const SignalingClient> signaling = std::make_shared<SignalingClient>("");
  std::shared_ptr<ChannelHandle> host = std::make_shared<ChannelHandle>();
  std::shared_ptr<ChannelHandle> viewer = std::make_shared<ChannelHandle>();
  SharedFlag stop = make_shared_flag(false);
  std::optional<std::jthread> thread;
  std::vector<Bytes> logins;
  // Guards `logins`, which the stream's callback fills while the test reads it.
  std::mutex logins_lock;

  bool acknowledge = true;
  // Highest sequence number received so far. A test that calls `channel_receive` itself must
  // advance it too.
  std::uint64_t last_seq = 0;
  Canvas canvas;
  // The latest list only; a test resets it to wait for the next one.
  std::optional<screen_capture::MonitorListMessage> monitors;
  std::vector<std::uint64_t> pongs;

  SessionState& session() { return t.s().session; }

  // Links the two ends and starts the stream with this screen and input. The stream's
  // thread runs `on_stream_thread` first, when given.
  bool start(platform::ScreenOpener open_screen, platform::InjectorOpener open_injector = {},
             std::function<void()> on_stream_thread = {}) {
    const std::string session_id(kSessionId);
    auto pair = direct_pair(session_id);
    if (!pair.host || !pair.viewer) return false;
    const auto key = authentication::generate_ephemeral_keypair().secret;
    host->session_id = viewer->session_id = session_id;
    host->sequence = std::make_shared<SendSequence>();
    viewer->sequence = std::make_shared<SendSequence>();
    host->bridge = std::make_shared<RelayBridge>();
    viewer->bridge = std::make_shared<RelayBridge>();
    host->key = viewer->key = key;
    if (!host->bridge->install_relay_link(pair.host) ||
        !viewer->bridge->install_relay_link(pair.viewer)) {
      return false;
    }
    // A copy of the test app's services in which only the two openers differ; the state stays
    // shared, so flags set through `session()` reach the running thread.
    auto services = std::make_shared<ShellServices>(t.handle().services());
    services->open_screen = std::move(open_screen);
    services->open_injector = std::move(open_injector);
    AppHandle app(t.state, services);
    thread.emplace([this, app, on_stream_thread = std::move(on_stream_thread)] {
      if (on_stream_thread) on_stream_thread();
      run_stream_thread({.app = app,
                         .signaling = signaling,
                         .channel = host,
                         .stop = stop,
                         .on_unattended_login = [this](std::span<const std::uint8_t> m) {
                           // The bytes are copied because the span only views the caller's
                           // message.
                           std::lock_guard g(logins_lock);
                           logins.emplace_back(m.begin(), m.end());
                         }});
    });
    return true;
  }

  // As the session's stop does: the flag, then the receive thread's wait ends.
  ~StreamHarness() {
    // The flag goes first, so that a receiver woken by the interrupt finds it set. The reset then
    // joins the thread while the members it uses still exist; the bridge is null if `start` never
    // got that far.
    stop->store(true);
    if (host->bridge) host->bridge->interrupt_receivers();
    thread.reset();
  }

  void send(std::span<const std::uint8_t> message) {
    // A failed assertion leaves only this function: the test is marked failed but its caller runs
    // on.
    ASSERT_TRUE(channel_handle_send(*viewer, *signaling, Role::Viewer, message));
  }

  // Receives for `duration`; counts the screen messages, applies them to the canvas and
  // acknowledges each while `acknowledge` is set.
  int receive_for(std::chrono::milliseconds duration) {
    int screen_messages = 0;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& [seq, m] : channel_receive(*viewer, *signaling, Role::Client, last_seq)) {
        last_seq = std::max(last_seq, seq);
        const auto kind = screen_capture::peek_frame_header(m).kind;
        if (kind != screen_capture::FrameKind::NotScreenFrame) {
          ++screen_messages;
          EXPECT_TRUE(canvas.apply(m));
          // Acknowledged even if the canvas refused it, so a bad message does not also stall the
          // stream.
          if (acknowledge) send(screen_capture::encode_ack(seq));
        } else if (auto list = screen_capture::decode_monitor_list_frame(m)) {
          monitors = std::move(*list);
        } else if (auto pong = screen_capture::decode_ping_frame(m)) {
          pongs.push_back(pong->ping_time);
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    return screen_messages;
  }

  // Receives until `done`; false after 20 s.
  bool receive_until(const std::function<bool()>& done) {
    // `done` is asked before each slice and once more at the end, so it must still hold when asked
    // again. It may receive by itself.
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !done() && std::chrono::steady_clock::now() < end;) {
      receive_for(50ms);
    }
    return done();
  }

  // Receives until no screen message came for `quiet`; false after `limit`.
  bool settle(std::chrono::milliseconds quiet = 700ms, std::chrono::seconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Silence before the first picture does not count. The windows do not slide: with 700 ms, a
      // message at 100 ms spoils the first window, and the earliest success comes at 1400 ms.
      if (receive_for(quiet) == 0 && canvas.width != 0) return true;
    }
    return false;
  }
};

}  // namespace hv::desktop::testing
