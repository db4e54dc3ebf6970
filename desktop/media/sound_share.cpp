#include "desktop/media/sound_share.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/threads.hpp"
#include "screen_capture/sound_loopback.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "hv_desktop::audioshare";
constexpr std::string_view kFormatTarget = "hv_desktop::audioshare::wasapi";
// The capture waits for the device's next packets, and the restart pause for its end; the
// owner's halt ends either at once. The stop flag, which nobody signals, is looked at
// when a wait ends and at least this often.
constexpr auto kStopLook = 1s;

class LoopbackLoop {
 public:
  explicit LoopbackLoop(AudioLoopbackRun& run) : run_(run) {}

  void run() {
    while (!stopping()) {
      auto capture = run_.source.open();
      if (!capture) {
        restart(capture.error());
        continue;
      }
      const platform::SoundMixFormat format = (*capture)->mix_format();
      const auto plan = screen_capture::plan_loopback(format);
      if (!plan) {
        // Nothing would change on a retry: sound sharing ends for this stream.
        core::log_info(kFormatTarget, "audio format not supported",
                       {{"bits", format.bits_per_sample}, {"rate", format.rate}});
        return;
      }
      screen_capture::LoopbackState state(*plan);
      const auto failure = passes(**capture, state);
      capture->reset();      // the set-up ends before any pause
      if (!failure) return;  // stopped
      restart(*failure);
    }
  }

 private:
  bool stopping() const { return run_.stop.load() || run_.halt.stop_requested(); }

  // Sleeps up to `d`, or until the stop flag or the halt comes.
  void pause(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    std::mutex lock;
    std::condition_variable_any halted;
    std::unique_lock guard(lock);
    while (!stopping()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return;
      halted.wait_for(guard, run_.halt,
                      std::min<std::chrono::steady_clock::duration>(kStopLook, end - now),
                      [] { return false; });
    }
  }

  void restart(const std::string& error) {
    core::log_debug(kTarget, "audio loopback restart", {{"error", error}});
    pause(run_.restart_pause);
  }

  // Capture passes until the stop flag (nothing) or a failed drain (its reason).
  std::optional<std::string> passes(platform::SoundLoopback& capture,
                                    screen_capture::LoopbackState& state) {
    const auto add = [&](const platform::SoundPacket& p) { state.add_packet(p); };
    const auto queue = [&](std::vector<std::uint8_t> message) {
      // Encoded either way (the encoder states advance); queued only while shared.
      if (!run_.sharing.load() || !run_.verified.load()) return;
      run_.sender.offer(std::move(message));  // a full or closed channel drops it
    };
    const std::stop_callback wake_on_halt(run_.halt, [&capture] { capture.wake(); });
    while (true) {
      if (stopping()) return std::nullopt;
      capture.wait(kStopLook);
      if (stopping()) return std::nullopt;
      const auto drained = capture.drain(add);
      state.cut_chunks(queue);  // what came before a failure is still sent
      if (!drained) return drained.error();
    }
  }

  AudioLoopbackRun& run_;
};

}  // namespace

void run_audio_loopback(AudioLoopbackRun run) { LoopbackLoop(run).run(); }

void run_audio_send(AudioSendRun run) {
  while (auto message = run.chunks->receive(run.halt)) {
    // Never over server envelopes, never before the operator is verified, never after
    // the screen permission was taken back.
    if (!run.verified->load() || !run.sharing->load()) continue;
    if (!run.channel || !run.signaling || !run.channel->bridge ||
        !run.channel->bridge->relay_link_active()) {
      continue;
    }
    channel_handle_send(*run.channel, *run.signaling, Role::Client, *message);
  }
  run.chunks->close_receiver();
}

SoundSharing start_sound_sharing(SoundShareStart start) {
  SoundSharing sharing;
  if (!start.source) start.source = platform::make_pulse_loopback_source();
  auto chunks = std::make_shared<screen_capture::SoundChunkChannel>();
  try {
    sharing.send_ = std::jthread([chunks, start](std::stop_token halt) {
      core::name_current_thread("hv-audio-send");
      run_audio_send({.chunks = chunks,
                      .channel = start.channel,
                      .signaling = start.signaling,
                      .sharing = start.sharing,
                      .verified = start.verified,
                      .halt = std::move(halt)});
    });
  } catch (const std::system_error& e) {
    core::log_warn(kTarget, "audio send thread failed", {{"error", e.what()}});
    return sharing;
  }
  try {
    screen_capture::SoundChunkSender sender(chunks);
    sharing.capture_ =
        std::jthread([start, sender = std::move(sender)](std::stop_token halt) mutable {
          core::name_current_thread("hv-audio-loopback");
          run_audio_loopback({.source = *start.source,
                              .stop = *start.stop,
                              .sharing = *start.sharing,
                              .verified = *start.verified,
                              .sender = std::move(sender),
                              .restart_pause = start.restart_pause,
                              .halt = std::move(halt)});
        });
  } catch (const std::system_error& e) {
    // The failed start dropped the sending end: the send thread finds the channel
    // finished and ends.
    core::log_warn(kTarget, "audio thread failed", {{"error", e.what()}});
  }
  return sharing;
}

}  // namespace hv::desktop
