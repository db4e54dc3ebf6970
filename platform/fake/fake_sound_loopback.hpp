#pragma once
// A loopback source for tests: each open() takes the next scripted set-up (a failure,
// or a mix format with packets fed by the test while it runs); with none left, open()
// fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound_capture.hpp"

namespace hv::platform {

// The packets of one set-up, shared between the test and the capture.
class FakeSoundFeed {
 public:
  // `bytes` empty: a silent packet of `frames` frames.
  void push(std::vector<std::byte> bytes, std::uint32_t frames) {
    {
      std::lock_guard g(mutex_);
      packets_.push_back({std::move(bytes), frames});
    }
    changed_.notify_all();
  }
  // The next drain delivers what is queued before it, then fails with `reason`.
  void fail_with(std::string reason) {
    {
      std::lock_guard g(mutex_);
      failure_ = std::move(reason);
    }
    changed_.notify_all();
  }
  std::size_t waiting() const {
    std::lock_guard g(mutex_);
    return packets_.size();
  }
  // How the capture has waited and drained so far.
  struct Visits {
    int waits_begun = 0;
    int waits_run_out = 0;  // ended by their limit alone
    std::chrono::milliseconds shortest_limit = std::chrono::milliseconds::max();
    int drains = 0;
  };
  Visits visits() const {
    std::lock_guard g(mutex_);
    return visits_;
  }

  void wait(std::chrono::milliseconds limit) {
    std::unique_lock g(mutex_);
    ++visits_.waits_begun;
    visits_.shortest_limit = std::min(visits_.shortest_limit, limit);
    const bool news = changed_.wait_for(
        g, limit, [&] { return !packets_.empty() || failure_.has_value() || woken_; });
    if (!news) ++visits_.waits_run_out;
    woken_ = false;
  }
  void wake() {
    {
      std::lock_guard g(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }
  std::expected<void, std::string> drain(const SoundPacketSink& sink) {
    std::deque<Packet> taken;
    std::optional<std::string> failure;
    {
      std::lock_guard g(mutex_);
      ++visits_.drains;
      taken.swap(packets_);
      failure = failure_;
    }
    for (const auto& p : taken) {
      sink(SoundPacket{.data = p.bytes, .frames = p.frames, .silent = p.bytes.empty()});
    }
    if (failure) return std::unexpected(*failure);
    return {};
  }

 private:
  struct Packet {
    std::vector<std::byte> bytes;
    std::uint32_t frames;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Packet> packets_;
  std::optional<std::string> failure_;
  bool woken_ = false;
  Visits visits_;
};

class FakeSoundLoopbackSource final : public SoundLoopbackSource {
 public:
  // A set-up that opens with `format`; the returned feed carries its packets.
  std::shared_ptr<FakeSoundFeed> add_setup(SoundMixFormat format) {
    auto feed = std::make_shared<FakeSoundFeed>();
    std::lock_guard g(mutex_);
    setups_.push_back({format, feed, {}});
    return feed;
  }
  // A set-up whose opening fails with `reason`.
  void add_failing_setup(std::string reason) {
    std::lock_guard g(mutex_);
    setups_.push_back({{}, nullptr, std::move(reason)});
  }
  int opens() const { return opens_.load(); }

  std::expected<std::unique_ptr<SoundLoopback>, std::string> open() override {
    ++opens_;
    std::lock_guard g(mutex_);
    if (setups_.empty()) return std::unexpected(std::string("no output device"));
    Setup s = std::move(setups_.front());
    setups_.pop_front();
    if (!s.feed) return std::unexpected(s.failure);
    return std::make_unique<Loopback>(s.format, s.feed);
  }

 private:
  class Loopback final : public SoundLoopback {
   public:
    Loopback(SoundMixFormat format, std::shared_ptr<FakeSoundFeed> feed)
        : format_(format), feed_(std::move(feed)) {}
    SoundMixFormat mix_format() const override { return format_; }
    void wait(std::chrono::milliseconds limit) override { feed_->wait(limit); }
    void wake() override { feed_->wake(); }
    std::expected<void, std::string> drain(const SoundPacketSink& sink) override {
      return feed_->drain(sink);
    }

   private:
    SoundMixFormat format_;
    std::shared_ptr<FakeSoundFeed> feed_;
  };
  struct Setup {
    SoundMixFormat format;
    std::shared_ptr<FakeSoundFeed> feed;
    std::string failure;
  };
  mutable std::mutex mutex_;
  std::deque<Setup> setups_;
  std::atomic<int> opens_{0};
};

}  // namespace hv::platform
