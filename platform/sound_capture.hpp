#pragma once
// Loopback capture of what the computer plays: one open capture (a set-up) on the
// default output device, delivering packets of interleaved little-endian frames in the
// device's mix format, and none while nothing plays to the device. A failing set-up or drain asks
// the caller to start over with a fresh set-up; a change of the default output device surfaces as
// such a failure.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace hv::platform {

// How one sample of the mix is stored.
enum class SoundSampleKind : std::uint8_t {
  SignedInteger,  // little-endian two's complement
  Float,          // little-endian IEEE 754
  Other,          // anything else (unsigned, companded, big-endian, ...)
};

struct SoundMixFormat {
  SoundSampleKind kind = SoundSampleKind::Other;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t channels = 0;     // 0 counts as 1
  std::uint32_t rate = 0;         // frames per second
  std::uint32_t block_align = 0;  // bytes per frame as the device states it
};

// One run of frames. Empty `data` (or `silent`) means `frames` frames of silence.
struct SoundPacket {
  std::span<const std::byte> data;
  std::uint32_t frames = 0;
  bool silent = false;
};

using SoundPacketSink = std::function<void(const SoundPacket&)>;

// One set-up: opened on the default output device, closed by its destructor. A set-up
// belongs to the thread that opened it, which waits on it, drains and closes it; it does
// its work only inside those calls, while the device keeps what it records in between.
// Only `wake` may be called from another thread.
class SoundLoopback {
 public:
  virtual ~SoundLoopback() = default;
  virtual SoundMixFormat mix_format() const = 0;
  // Returns once a packet waits for `drain` or the capture failed (the next drain says
  // why), once `wake` was called since the last return, or when `limit` has passed.
  virtual void wait(std::chrono::milliseconds limit) = 0;
  // Ends the wait under way, or else the next one, at once.
  virtual void wake() = 0;
  // Hands every packet that waits now to `sink`, in order, and returns; the reason when
  // the capture failed (then this set-up is finished).
  virtual std::expected<void, std::string> drain(const SoundPacketSink& sink) = 0;
};

// Opens set-ups; each call opens a fresh one on the device that is the default now.
class SoundLoopbackSource {
 public:
  virtual ~SoundLoopbackSource() = default;
  virtual std::expected<std::unique_ptr<SoundLoopback>, std::string> open() = 0;
};

// The PulseAudio back end: the monitor source of the default sink, reached through
// `server` (a PulseAudio server string) or, when none is given, the user's own server.
std::unique_ptr<SoundLoopbackSource> make_pulse_loopback_source(
    std::optional<std::string> server = std::nullopt);

}  // namespace hv::platform
