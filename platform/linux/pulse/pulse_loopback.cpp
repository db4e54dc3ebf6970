// Loopback capture on PulseAudio: a record stream on the monitor source of the default
// sink, in the sink's own rate, channels and (where we read it directly) sample format.
// The stream is pinned to that sink; when the server's default sink changes, or the
// stream or the connection fails, the next drain reports it and the caller opens a new
// set-up on the new default.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "platform/sound_capture.hpp"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kServerTimeout = 5s;
// Packets drained in one call at most; the rest waits for the next call.
constexpr int kMaxPacketsPerDrain = 4096;

class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) {
    pa_threaded_mainloop_lock(loop_);
  }
  ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// The sample format we ask the stream for: the sink's own when we read it directly,
// otherwise 32-bit float, which the server converts to without loss of range.
pa_sample_format_t capture_format(pa_sample_format_t sink_format) {
  switch (sink_format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_FLOAT32LE:
      return sink_format;
    default:
      return PA_SAMPLE_FLOAT32LE;
  }
}

SoundMixFormat describe(const pa_sample_spec& spec) {
  SoundMixFormat f;
  f.kind =
      spec.format == PA_SAMPLE_FLOAT32LE ? SoundSampleKind::Float : SoundSampleKind::SignedInteger;
  f.bits_per_sample = static_cast<std::uint16_t>(pa_sample_size(&spec) * 8);
  f.channels = spec.channels;
  f.rate = spec.rate;
  f.block_align = static_cast<std::uint32_t>(pa_frame_size(&spec));
  return f;
}

class PulseLoopback final : public SoundLoopback {
 public:
  explicit PulseLoopback(const std::optional<std::string>& server) : server_(server) {}

  ~PulseLoopback() override {
    if (!loop_) return;
    {
      MainloopLock lock(loop_);
      if (stream_) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
      if (context_) {
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
      }
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  std::expected<void, std::string> open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(std::string("pulseaudio: no main loop"));
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Velmarot");
    if (!context_) return std::unexpected(std::string("pulseaudio: no context"));
    if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      return std::unexpected(context_error("connect"));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      return std::unexpected(std::string("pulseaudio: main loop did not start"));
    }
    if (!wait_for([&] {
          return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
                 pa_context_get_state(context_) == PA_CONTEXT_READY;
        })) {
      return std::unexpected(std::string("pulseaudio: connection timed out"));
    }
    {
      MainloopLock lock(loop_);
      if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        return std::unexpected(context_error("connect"));
      }
    }
    if (auto sink = find_default_sink(); !sink) return std::unexpected(sink.error());
    return connect_stream();
  }

  SoundMixFormat mix_format() const override { return describe(spec_); }

  std::expected<void, std::string> drain(const SoundPacketSink& sink) override {
    MainloopLock lock(loop_);
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return std::unexpected(context_error("connection lost"));
    }
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(context_error("stream lost"));
    }
    if (default_sink_changed_.load()) {
      return std::unexpected(std::string("pulseaudio: the default sink changed"));
    }
    const std::size_t frame = pa_frame_size(&spec_);
    for (int packet = 0; packet < kMaxPacketsPerDrain; ++packet) {
      const std::size_t readable = pa_stream_readable_size(stream_);
      if (readable == static_cast<std::size_t>(-1)) return std::unexpected(context_error("read"));
      if (readable == 0) break;
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        return std::unexpected(context_error("read"));
      }
      if (bytes == 0) break;
      SoundPacket p;
      p.frames = static_cast<std::uint32_t>(bytes / frame);
      if (data) {
        p.data = std::span(static_cast<const std::byte*>(data), bytes);
      } else {
        p.silent = true;  // a hole in the stream
      }
      sink(p);
      if (pa_stream_drop(stream_) < 0) return std::unexpected(context_error("read"));
    }
    return {};
  }

 private:
  std::string context_error(std::string_view what) const {
    return "pulseaudio: " + std::string(what) + ": " + pa_strerror(pa_context_errno(context_));
  }

  // Polls `done` under the main loop's lock until it holds or the server time-out ends.
  template <class Pred>
  bool wait_for(Pred done) {
    const auto end = Clock::now() + kServerTimeout;
    while (true) {
      {
        MainloopLock lock(loop_);
        if (done()) return true;
      }
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  bool finish(pa_operation* op) {
    if (!op) return false;
    const bool done = wait_for([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    MainloopLock lock(loop_);
    pa_operation_unref(op);
    return done;
  }

  std::expected<void, std::string> find_default_sink() {
    pa_operation* op = nullptr;
    {
      MainloopLock lock(loop_);
      op = pa_context_get_server_info(
          context_,
          [](pa_context*, const pa_server_info* info, void* self) {
            auto* me = static_cast<PulseLoopback*>(self);
            if (info && info->default_sink_name) me->sink_name_ = info->default_sink_name;
          },
          this);
    }
    if (!finish(op)) return std::unexpected(std::string("pulseaudio: no server information"));
    if (sink_name_.empty()) return std::unexpected(std::string("pulseaudio: no default sink"));
    {
      MainloopLock lock(loop_);
      op = pa_context_get_sink_info_by_name(
          context_, sink_name_.c_str(),
          [](pa_context*, const pa_sink_info* info, int eol, void* self) {
            auto* me = static_cast<PulseLoopback*>(self);
            if (eol != 0 || !info || !info->monitor_source_name) return;
            me->monitor_name_ = info->monitor_source_name;
            me->sink_spec_ = info->sample_spec;
            me->sink_map_ = info->channel_map;
          },
          this);
    }
    if (!finish(op) || monitor_name_.empty() || !pa_sample_spec_valid(&sink_spec_)) {
      return std::unexpected("pulseaudio: sink " + sink_name_ + " has no monitor");
    }
    MainloopLock lock(loop_);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context* c, pa_subscription_event_type_t type, std::uint32_t, void* self) {
          if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) {
            return;
          }
          pa_operation* check = pa_context_get_server_info(
              c,
              [](pa_context*, const pa_server_info* info, void* me_ptr) {
                auto* me = static_cast<PulseLoopback*>(me_ptr);
                if (info &&
                    (!info->default_sink_name || me->sink_name_ != info->default_sink_name)) {
                  me->default_sink_changed_.store(true);
                }
              },
              self);
          if (check) pa_operation_unref(check);
        },
        this);
    if (pa_operation* sub =
            pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
      pa_operation_unref(sub);
    }
    return {};
  }

  std::expected<void, std::string> connect_stream() {
    {
      MainloopLock lock(loop_);
      spec_ = sink_spec_;
      spec_.format = capture_format(sink_spec_.format);
      stream_ = pa_stream_new(context_, "loopback", &spec_, &sink_map_);
      if (!stream_) return std::unexpected(context_error("stream"));
      // A buffer of one second, so that a late pass loses nothing; the server hands
      // over 20 ms at a time (half a chunk), which halves its wake-ups against 10 ms
      // without delaying a chunk noticeably.
      pa_buffer_attr attr;
      attr.maxlength = static_cast<std::uint32_t>(pa_bytes_per_second(&spec_));
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec_));
      attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
      const auto flags =
          static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      if (pa_stream_connect_record(stream_, monitor_name_.c_str(), &attr, flags) < 0) {
        return std::unexpected(context_error("record"));
      }
    }
    if (!wait_for([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; })) {
      return std::unexpected(std::string("pulseaudio: record stream timed out"));
    }
    MainloopLock lock(loop_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(context_error("record"));
    }
    return {};
  }

  std::optional<std::string> server_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Written by main-loop callbacks and read under the main loop's lock.
  std::string sink_name_;
  std::string monitor_name_;
  pa_sample_spec sink_spec_{};
  pa_channel_map sink_map_{};
  pa_sample_spec spec_{};
  std::atomic<bool> default_sink_changed_{false};
};

class PulseLoopbackSource final : public SoundLoopbackSource {
 public:
  explicit PulseLoopbackSource(std::optional<std::string> server) : server_(std::move(server)) {}

  std::expected<std::unique_ptr<SoundLoopback>, std::string> open() override {
    auto capture = std::make_unique<PulseLoopback>(server_);
    if (auto opened = capture->open(); !opened) return std::unexpected(opened.error());
    return capture;
  }

 private:
  std::optional<std::string> server_;
};

}  // namespace

std::unique_ptr<SoundLoopbackSource> make_pulse_loopback_source(std::optional<std::string> server) {
  return std::make_unique<PulseLoopbackSource>(std::move(server));
}

}  // namespace hv::platform
