// The operator's receive thread against a host played by the test over a real direct
// link, on a clock that moves only when the test moves it: the statistics line follows
// the frames while they flow, a still screen reads 0 fps with live link figures instead
// of keeping the last burst's, and the figures count what reached the page.
#include "desktop/session/viewer_receive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "desktop/session/screen_delivery.hpp"
#include "screen_capture/stream_messages.hpp"
#include "shell/bridge.hpp"
#include "testing/channel_pair.hpp"
#include "testing/eventually.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;
namespace sc = screen_capture;

// Time that stands still until the test moves it; safe to read from any thread.
class ManualClock final : public core::Clock {
 public:
  std::uint64_t unix_ms() const override {
    return 1'700'000'000'000 + static_cast<std::uint64_t>(shift_.load().count());
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point{} + shift_.load();
  }
  void advance(std::chrono::milliseconds d) { shift_ = shift_.load() + d; }

 private:
  std::atomic<std::chrono::milliseconds> shift_{0ms};
};

// A page that takes nothing while paused and everything otherwise.
class PausablePage final : public shell::BinaryChannel {
 public:
  bool send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    received_.emplace_back(message.begin(), message.end());
    return true;
  }
  std::size_t waiting() const override {
    return paused.load() ? ScreenDelivery::kPageWaitLimit : 0;
  }
  bool is_open() const override { return true; }
  const std::string& window() const override { return window_; }
  std::vector<Bytes> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::atomic<bool> paused{false};

 private:
  mutable std::mutex mutex_;
  std::vector<Bytes> received_;
  std::string window_ = "main";
};

struct Stats {
  std::uint64_t width = 0, fps = 0, ping_ms = 0, encode_quality = 0;
};

class ViewerReceiveWorld {
 public:
  ViewerReceiveWorld() {
    thread_ = std::jthread([this] { run_viewer_receive({app_.handle(), pair_.viewer, stop_}); });
  }
  ~ViewerReceiveWorld() {
    stop_->store(true);
    thread_.join();
  }

  ManualClock clock;

  // A full frame from the host; its sequence number.
  std::uint64_t full_frame() {
    const Bytes jpeg{0xff, 0xd8, 0xff, 0xd9};
    auto seq = channel_handle_send_numbered(*pair_.host, *pair_.signaling, Role::Client,
                                            sc::encode_full_frame(320, 200, jpeg, 55, 0));
    EXPECT_TRUE(seq);
    return seq.value_or(0);
  }
  // A tile frame of one tile from the host; its sequence number.
  std::uint64_t tile_frame(std::uint16_t col, std::uint8_t content) {
    const std::vector<sc::EncodedTile> tiles{{Bytes{0xff, 0xd8, content}, col, 0}};
    auto seq = channel_handle_send_numbered(*pair_.host, *pair_.signaling, Role::Client,
                                            sc::encode_tile_frame(320, 200, 64, tiles, 0));
    EXPECT_TRUE(seq);
    return seq.value_or(0);
  }
  void attach(std::shared_ptr<shell::BinaryChannel> page) {
    auto slot = app_.state->session.screen_channel.lock();
    ASSERT_TRUE(slot);
    **slot = std::move(page);
  }
  // Waits for feedback that `match` takes; the last such.
  sc::StreamFeedback feedback_matching(
      const std::function<bool(const sc::StreamFeedback&)>& match) {
    std::optional<sc::StreamFeedback> found;
    EXPECT_TRUE(testing::eventually(
        [&] {
          read_host();
          for (const auto& f : feedback_)
            if (match(f)) found = f;
          return found.has_value();
        },
        20s));
    return found.value_or(sc::StreamFeedback{});
  }
  // Waits until the operator acknowledged screen message `seq` and, with `feedback`, sent
  // the feedback of the pass that delivered it (sent after its statistics).
  void wait_for_pass(std::uint64_t seq, bool feedback) {
    EXPECT_TRUE(testing::eventually(
        [&] {
          read_host();
          return std::ranges::count(acks_, seq) > 0 &&
                 (!feedback || std::ranges::count(feedback_seqs_, seq) > 0);
        },
        20s))
        << "the operator did not take screen message " << seq << " (acknowledged "
        << ::testing::PrintToString(acks_) << ", feedback for "
        << ::testing::PrintToString(feedback_seqs_) << ")";
  }
  // Answers the operator's next ping as the host does, `rtt` later by the clock.
  void answer_ping(std::chrono::milliseconds rtt) {
    ASSERT_TRUE(testing::eventually(
        [&] {
          read_host();
          return pings_.size() > answered_;
        },
        20s))
        << "no ping from the operator";
    clock.advance(rtt);
    const std::uint64_t ping = pings_[answered_++];
    ASSERT_TRUE(channel_handle_send(*pair_.host, *pair_.signaling, Role::Client,
                                    sc::encode_pong(ping, ping)));
  }
  // The link figures the receive thread last scored.
  sc::LinkStats link_stats() const {
    auto slot = app_.state->session.stream_stats.lock();
    return slot && **slot ? ***slot : sc::LinkStats{};
  }

  std::vector<Stats> stats() const {
    std::vector<Stats> out;
    for (const auto& e : app_.events->events()) {
      if (e.name != "screen-frame") continue;
      auto json = core::parse_json(e.payload);
      EXPECT_TRUE(json);
      if (!json) continue;
      auto number = [&](std::string_view key) {
        const auto* v = json->find(key);
        return v && v->is_number() ? std::stoull(v->text()) : ~std::uint64_t{0};
      };
      out.push_back({number("width"), number("fps"), number("pingMs"), number("encodeQuality")});
    }
    return out;
  }
  // The statistics once `count` of them were emitted; the last one.
  Stats stats_number(std::size_t count) const {
    EXPECT_TRUE(testing::eventually([&] { return stats().size() >= count; }, 20s))
        << "only " << stats().size() << " statistics, waited for " << count;
    auto all = stats();
    return all.size() >= count ? all[count - 1] : Stats{};
  }
  // The first statistics emitted after the first `after` that `match` takes.
  Stats stats_matching(std::size_t after, const std::function<bool(const Stats&)>& match) const {
    std::optional<Stats> found;
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto all = stats();
          for (std::size_t i = after; i < all.size(); ++i) {
            if (match(all[i])) found = all[i];
          }
          return found.has_value();
        },
        20s));
    return found.value_or(Stats{});
  }

 private:
  testing::TestApp app_{core::AppKind::Velmarot, nullptr, nullptr, "/data/velmarot",
                        [this](AppStateInit& init) {
                          init.clock = &clock;
                          init.config.network.api_url = "http://127.0.0.1:9";
                          init.config.network.signaling_url = "http://127.0.0.1:9";
                        }};
  testing::ChannelPair pair_ = testing::channel_pair("6e1d9f5b-2c3d-4e4f-a051-b2c3d4e5f607");
  SharedFlag stop_ = make_shared_flag(false);
  std::uint64_t host_seen_ = 0;
  std::vector<std::uint64_t> pings_, acks_, feedback_seqs_;
  std::vector<sc::StreamFeedback> feedback_;
  std::size_t answered_ = 0;
  std::jthread thread_;

  // What the operator sent the host since the last look.
  void read_host() {
    for (auto& [seq, m] :
         channel_receive(*pair_.host, *pair_.signaling, Role::Viewer, host_seen_)) {
      host_seen_ = std::max(host_seen_, seq);
      if (auto ping = sc::parse_ping(m)) pings_.push_back(*ping);
      if (auto ack = sc::parse_ack(m)) acks_.push_back(*ack);
      if (auto feedback = sc::decode_feedback_frame(m)) {
        feedback_seqs_.push_back(feedback->last_seq);
        feedback_.push_back(*feedback);
      }
    }
  }
};

TEST(ViewerReceive, StillScreenReadsZeroFpsWithLiveLinkFiguresAndFlowingFramesCountAgain) {
  ViewerReceiveWorld w;
  // The first ping goes out at once; the host answers 40 ms later, then sends a frame.
  ASSERT_NO_FATAL_FAILURE(w.answer_ping(40ms));
  w.wait_for_pass(w.full_frame(), false);
  const Stats first = w.stats_number(1);
  EXPECT_EQ(first.width, 320u) << "nothing is reported before the first frame";
  EXPECT_EQ(first.fps, 0u) << "no fps window has ended yet";
  EXPECT_EQ(first.ping_ms, 40u);
  EXPECT_EQ(first.encode_quality, 55u);

  // Frames 600 ms apart: the window that ends with the third holds all three.
  w.clock.advance(600ms);
  w.wait_for_pass(w.full_frame(), true);
  EXPECT_EQ(w.stats_number(2).fps, 0u);
  w.clock.advance(600ms);
  w.wait_for_pass(w.full_frame(), true);
  EXPECT_EQ(w.stats_number(3).fps, 3u);

  // The screen goes still: a whole window without a frame reads 0 fps, the rest as before.
  w.clock.advance(1000ms);
  const Stats still = w.stats_number(4);
  EXPECT_EQ(still.fps, 0u);
  EXPECT_EQ(still.width, 320u);
  EXPECT_EQ(still.ping_ms, 40u);
  EXPECT_EQ(still.encode_quality, 55u);

  // While it stays still, the link's figures stay live.
  ASSERT_NO_FATAL_FAILURE(w.answer_ping(70ms));
  EXPECT_TRUE(testing::eventually([&] { return w.link_stats().rtt_ms == 70; }, 20s));
  w.clock.advance(250ms);
  EXPECT_EQ(w.stats_matching(4, [](const Stats& s) { return s.ping_ms == 70; }).fps, 0u);

  // Frames again, 600 ms apart: the first window after the still time holds only its own.
  for (const auto gap : {300ms, 600ms, 600ms}) {
    w.clock.advance(gap);
    w.wait_for_pass(w.full_frame(), true);
  }
  EXPECT_EQ(w.stats().back().fps, 3u);
}

TEST(ViewerReceive, APausedPageGetsOneMergedDeliveryAndTheFiguresCountDeliveriesNotArrivals) {
  ViewerReceiveWorld w;
  auto page = std::make_shared<PausablePage>();
  page->paused = true;
  w.attach(page);
  ASSERT_NO_FATAL_FAILURE(w.answer_ping(10ms));

  // Six tile frames while the page takes nothing: all are kept back, none counts.
  std::uint64_t last = 0;
  for (std::uint8_t i = 0; i < 6; ++i) last = w.tile_frame(i % 3, i);
  w.wait_for_pass(last, false);
  EXPECT_TRUE(page->received().empty());
  w.clock.advance(600ms);
  const auto waiting = w.feedback_matching([](const auto& f) { return f.backlog >= 6; });
  EXPECT_EQ(waiting.viewer_fps, 0u);
  EXPECT_EQ(waiting.last_seq, last);

  // The page takes again: one tile message with the newest of each of the three tiles.
  page->paused = false;
  // The pass that hands it over reports the first statistics (before, nothing was shown).
  EXPECT_EQ(w.stats_number(1).fps, 0u);
  const std::vector<sc::EncodedTile> newest{
      {Bytes{0xff, 0xd8, 3}, 0, 0}, {Bytes{0xff, 0xd8, 4}, 1, 0}, {Bytes{0xff, 0xd8, 5}, 2, 0}};
  EXPECT_EQ(page->received(), std::vector<Bytes>{sc::encode_tile_frame(320, 200, 64, newest, 0)});

  // The window that holds the merged delivery and one more frame reads 2 fps, not 7. The
  // frame comes 900 ms after the delivery: a pass that sees the new time before the frame
  // arrives must not find a whole still window (that would rightly start a new one).
  w.clock.advance(900ms);
  w.wait_for_pass(w.tile_frame(4, 9), true);
  EXPECT_EQ(w.stats().back().fps, 2u);
  EXPECT_EQ(page->received().size(), 2u);
  EXPECT_EQ(w.feedback_matching([](const auto& f) { return f.viewer_fps == 2; }).backlog, 0u);
}

}  // namespace
}  // namespace hv::desktop
