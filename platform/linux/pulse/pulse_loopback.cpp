// Loopback capture on PulseAudio: a record stream on the monitor source of the default
// sink, in the sink's own rate, channels and (where we read it directly) sample format.
// The stream is pinned to that sink; when the server's default sink changes, or the
// stream or the connection fails, the next drain reports it and the caller opens a new
// set-up on the new default.
//
// While no stream plays to that sink the record stream is corked, so that the server
// sends nothing and the capture sleeps; the server's notices of playback streams coming,
// going or moving uncork and cork it again. What the sink plays while the stream is corked
// is not recorded: a sound is heard from the moment the uncork reaches the server, about
// two round trips after the server's notice of its stream (the notice, the list of streams
// asked and answered, then the uncork), and the sink renders 40 ms at a time. A stream
// that plays at once loses its first 40 ms or so, on two cores shared with busy loops up
// to about 100 ms; at most 250 ms is accepted (the back end's tests hold it to that).
// Recording silence while nothing plays would avoid that, at 25 wake-ups a second.
//
// A set-up runs no thread of its own: its main loop is driven by the thread that opened
// it, only while it opens, waits and drains. A wait polls the connection for the next
// fragment (or a notice from the server) together with an eventfd that `wake` writes,
// the only thing that crosses threads. The server keeps what the monitor records (up to
// a second) until it is drained.
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/file_io.hpp"
#include "platform/sound_capture.hpp"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kServerTimeout = 5s;
// The longest single wait on the server while a set-up opens.
constexpr auto kOpenPollSlice = 20ms;
// Main-loop rounds that one drain runs at most before it reads; what is left waits for
// the next drain.
constexpr int kMaxDispatchRounds = 256;
// Packets drained in one call at most; the rest waits for the next call.
constexpr int kMaxPacketsPerDrain = 4096;
// What the server sends at a time, and the latency the sink is asked for: one 40 ms
// chunk of sound.
constexpr pa_usec_t kFragmentUsec = 40'000;

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextClose {
  void operator()(pa_context* c) const {
    pa_context_set_subscribe_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct StreamClose {
  void operator()(pa_stream* s) const {
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};
struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using Operation = std::unique_ptr<pa_operation, OperationUnref>;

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

  std::expected<void, std::string> open() {
    wake_signal_ = core::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_signal_) return std::unexpected(std::string("pulseaudio: no wake-up signal"));
    loop_.reset(pa_mainloop_new());
    if (!loop_) return std::unexpected(std::string("pulseaudio: no main loop"));
    pa_mainloop_api* api = pa_mainloop_get_api(loop_.get());
    api->io_new(
        api, wake_signal_.get(), PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self) {
          std::uint64_t count = 0;
          if (read(fd, &count, sizeof count) < 0) count = 0;  // already emptied
          static_cast<PulseLoopback*>(self)->woken_ = true;
        },
        this);
    context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "Velmarot"));
    if (!context_) return std::unexpected(std::string("pulseaudio: no context"));
    if (pa_context_connect(context_.get(), server_ ? server_->c_str() : nullptr,
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(context_error("connect"));
    }
    if (!run_until([&] {
          const auto state = pa_context_get_state(context_.get());
          return !PA_CONTEXT_IS_GOOD(state) || state == PA_CONTEXT_READY;
        })) {
      return std::unexpected(std::string("pulseaudio: connection timed out"));
    }
    if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
      return std::unexpected(context_error("connect"));
    }
    if (auto sink = find_default_sink(); !sink) return std::unexpected(sink.error());
    watch_server();
    if (auto stream = connect_stream(); !stream) return stream;
    // Streams that played before the notices were asked for.
    if (!finish(count_sink_inputs())) {
      return std::unexpected(std::string("pulseaudio: no playback stream list"));
    }
    return {};
  }

  SoundMixFormat mix_format() const override { return describe(spec_); }

  void wait(std::chrono::milliseconds limit) override {
    const auto end = Clock::now() + limit;
    while (!woken_ && !news()) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(end - Clock::now());
      if (left <= std::chrono::microseconds::zero()) break;
      // A failing main loop is the drain's to report.
      if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left.count())) < 0 ||
          pa_mainloop_poll(loop_.get()) < 0 || pa_mainloop_dispatch(loop_.get()) < 0) {
        break;
      }
    }
    woken_ = false;
  }

  void wake() override {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then the signal is readable anyway.
    if (write(wake_signal_.get(), &one, sizeof one) < 0) return;
  }

  std::expected<void, std::string> drain(const SoundPacketSink& sink) override {
    // Take in what the server sent since the last drain (data, and the default-sink
    // notices), without waiting.
    for (int round = 0; round < kMaxDispatchRounds; ++round) {
      const int dispatched = pa_mainloop_iterate(loop_.get(), 0, nullptr);
      if (dispatched < 0) return std::unexpected(context_error("main loop"));
      if (dispatched == 0) break;
    }
    if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
      return std::unexpected(context_error("connection lost"));
    }
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      return std::unexpected(context_error("stream lost"));
    }
    if (default_sink_changed_) {
      return std::unexpected(std::string("pulseaudio: the default sink changed"));
    }
    const std::size_t frame = pa_frame_size(&spec_);
    for (int packet = 0; packet < kMaxPacketsPerDrain; ++packet) {
      const std::size_t readable = pa_stream_readable_size(stream_.get());
      if (readable == static_cast<std::size_t>(-1)) return std::unexpected(context_error("read"));
      if (readable == 0) break;
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_.get(), &data, &bytes) < 0) {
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
      if (pa_stream_drop(stream_.get()) < 0) return std::unexpected(context_error("read"));
    }
    return {};
  }

 private:
  // Whether the next drain has something to do: sound to read, or a failure or a new
  // default sink to report.
  bool news() const {
    return pa_context_get_state(context_.get()) != PA_CONTEXT_READY ||
           pa_stream_get_state(stream_.get()) != PA_STREAM_READY || default_sink_changed_ ||
           pa_stream_readable_size(stream_.get()) != 0;
  }

  std::string context_error(std::string_view what) const {
    return "pulseaudio: " + std::string(what) + ": " +
           pa_strerror(pa_context_errno(context_.get()));
  }

  // Runs the main loop until `done` holds (true) or the server time-out passes, or the
  // main loop fails (false).
  template <class Pred>
  bool run_until(Pred done) {
    const auto end = Clock::now() + kServerTimeout;
    while (!done()) {
      const auto left = end - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(
          std::min<Clock::duration>(left, kOpenPollSlice));
      if (pa_mainloop_prepare(loop_.get(), static_cast<int>(wait.count())) < 0 ||
          pa_mainloop_poll(loop_.get()) < 0 || pa_mainloop_dispatch(loop_.get()) < 0) {
        return false;
      }
    }
    return true;
  }

  // Runs the main loop until `op` is done; false when it is missing or timed out.
  bool finish(pa_operation* raw) {
    const Operation op(raw);
    return op &&
           run_until([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
  }

  std::expected<void, std::string> find_default_sink() {
    const bool answered = finish(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* self) {
          auto* me = static_cast<PulseLoopback*>(self);
          if (info && info->default_sink_name) me->sink_name_ = info->default_sink_name;
        },
        this));
    if (!answered) return std::unexpected(std::string("pulseaudio: no server information"));
    if (sink_name_.empty()) return std::unexpected(std::string("pulseaudio: no default sink"));
    const bool described = finish(pa_context_get_sink_info_by_name(
        context_.get(), sink_name_.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* self) {
          auto* me = static_cast<PulseLoopback*>(self);
          if (eol != 0 || !info || !info->monitor_source_name) return;
          me->sink_index_ = info->index;
          me->monitor_name_ = info->monitor_source_name;
          me->sink_spec_ = info->sample_spec;
          me->sink_map_ = info->channel_map;
        },
        this));
    if (!described || monitor_name_.empty() || !pa_sample_spec_valid(&sink_spec_)) {
      return std::unexpected("pulseaudio: sink " + sink_name_ + " has no monitor");
    }
    return {};
  }

  // Asks for the server's notices: a new default sink marks the set-up as finished (seen
  // by the next drain); a playback stream that comes, goes or changes has the playing
  // streams counted again.
  void watch_server() {
    pa_context_set_subscribe_callback(
        context_.get(),
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
          auto* me = static_cast<PulseLoopback*>(self);
          const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
          if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            const Operation count(me->count_sink_inputs());
          } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            const Operation check(me->check_default_sink());
          }
        },
        this);
    const Operation subscribe(
        pa_context_subscribe(context_.get(),
                             static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                 PA_SUBSCRIPTION_MASK_SINK_INPUT),
                             nullptr, nullptr));
  }

  // Asks the server for its default sink; another than ours marks the set-up as finished.
  pa_operation* check_default_sink() {
    return pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* self) {
          auto* me = static_cast<PulseLoopback*>(self);
          if (info && (!info->default_sink_name || me->sink_name_ != info->default_sink_name)) {
            me->default_sink_changed_ = true;
          }
        },
        this);
  }

  // Lists the playback streams and records while one of them plays to our sink, a
  // paused one included: it may start again at any moment. Lists are answered in the
  // order asked and each one whole, so one count runs at a time. When the list cannot be
  // had, the capture records.
  pa_operation* count_sink_inputs() {
    return pa_context_get_sink_input_info_list(
        context_.get(),
        [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
          auto* me = static_cast<PulseLoopback*>(self);
          if (eol == 0) {
            if (info && info->sink == me->sink_index_) ++me->inputs_counted_;
            return;
          }
          me->record(eol < 0 || me->inputs_counted_ > 0);
          me->inputs_counted_ = 0;
        },
        this);
  }

  // Uncorks or corks the record stream, without waiting for the server's answer.
  void record(bool on) {
    if (!stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return;
    if ((pa_stream_is_corked(stream_.get()) == 0) == on) return;
    const Operation cork(pa_stream_cork(stream_.get(), on ? 0 : 1, nullptr, nullptr));
  }

  std::expected<void, std::string> connect_stream() {
    spec_ = sink_spec_;
    spec_.format = capture_format(sink_spec_.format);
    stream_.reset(pa_stream_new(context_.get(), "loopback", &spec_, &sink_map_));
    if (!stream_) return std::unexpected(context_error("stream"));
    // The server keeps up to a second for us, so that a late drain loses nothing, and
    // sends about one chunk's worth at a time. The sink's latency is adjusted to that:
    // left alone, a sink that nothing else paces renders seconds at once, which comes
    // late and overflows the second we keep; asked for less, it wakes more often.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(pa_bytes_per_second(&spec_));
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_.get(), monitor_name_.c_str(), &attr, flags) < 0) {
      return std::unexpected(context_error("record"));
    }
    if (!run_until([&] { return pa_stream_get_state(stream_.get()) != PA_STREAM_CREATING; })) {
      return std::unexpected(std::string("pulseaudio: record stream timed out"));
    }
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      return std::unexpected(context_error("record"));
    }
    return {};
  }

  std::optional<std::string> server_;
  // Declared in the order of creation, so that they are closed in reverse.
  core::UniqueFd wake_signal_;
  std::unique_ptr<pa_mainloop, MainloopFree> loop_;
  std::unique_ptr<pa_context, ContextClose> context_;
  std::unique_ptr<pa_stream, StreamClose> stream_;
  // Written by main-loop callbacks, which run only inside this set-up's own calls.
  std::string sink_name_;
  std::string monitor_name_;
  pa_sample_spec sink_spec_{};
  pa_channel_map sink_map_{};
  pa_sample_spec spec_{};
  std::uint32_t sink_index_ = PA_INVALID_INDEX;
  // Playback streams to our sink in the list being answered.
  int inputs_counted_ = 0;
  bool default_sink_changed_ = false;
  // Set when the wake-up signal was read; cleared when a wait returns.
  bool woken_ = false;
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
