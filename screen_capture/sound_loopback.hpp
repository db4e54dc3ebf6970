#pragma once
// From captured loopback frames to HVA1 messages: the mix format's classification, the
// conversion of each sample to 16 bits, averaging down to about 24 kHz, cutting 40 ms
// chunks, and the silence gate in front of the encoder.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/sound_capture.hpp"
#include "screen_capture/adpcm.hpp"

namespace hv::screen_capture {

enum class SampleFormat : std::uint8_t { Float32, Int16, Int24, Int32 };

constexpr std::size_t sample_size(SampleFormat f) {
  switch (f) {
    case SampleFormat::Int16:
      return 2;
    case SampleFormat::Int24:
      return 3;
    case SampleFormat::Float32:
    case SampleFormat::Int32:
      return 4;
  }
  return 4;
}

// The kind of sample a mix format delivers; nothing when it is not one we read.
std::optional<SampleFormat> classify_sample_format(const platform::SoundMixFormat& format);

// One stored sample (little-endian, `sample_size(f)` bytes at `at`) as a 16-bit value.
std::int16_t sample_to_i16(SampleFormat f, const std::byte* at);

// What one capture set-up makes of its mix format.
struct LoopbackPlan {
  SampleFormat format = SampleFormat::Int16;
  std::uint32_t input_channels = 1;   // the format's count, 0 taken as 1
  std::uint32_t block_align = 0;      // bytes per frame as the format states it
  std::uint32_t output_channels = 1;  // 1 or 2
  std::uint32_t decimation = 1;       // input frames averaged into one output sample
  std::uint32_t output_rate = 0;      // written into every HVA1 header
  std::uint32_t chunk_size = 0;       // samples per channel in one chunk, even
};

// Outputs below this rate (and chunks below two samples) are not served.
inline constexpr std::uint32_t kMinSoundOutputRate = 8000;

// The plan for a mix format, or nothing when the format is not supported: a sample kind
// we do not read, or a rate whose output would fall below `kMinSoundOutputRate`.
std::optional<LoopbackPlan> plan_loopback(const platform::SoundMixFormat& format);

// Chunks whose largest magnitude is at most this are silence and are not sent.
inline constexpr std::int32_t kSilencePeak = 5;

// The capture state of one set-up: decimation carries over from packet to packet, and
// the encoder states from chunk to chunk.
class LoopbackState {
 public:
  explicit LoopbackState(const LoopbackPlan& plan);

  const LoopbackPlan& plan() const { return plan_; }

  // Adds one packet of frames; a silent packet counts as `frames` frames of zeros. The
  // packet is converted, summed and averaged in one pass into buffers that are reused.
  void add_packet(const platform::SoundPacket& packet);

  // Cuts every whole chunk waiting; each chunk that is not silence is encoded and given
  // to `on_message`. Silent chunks leave the encoder states as they were.
  void cut_chunks(const std::function<void(std::vector<std::uint8_t>)>& on_message);

  // Decimated samples of one output channel waiting to be cut. Whole chunks of silence
  // are dropped as they come (they would be dropped when cut), so a long run of silence
  // costs neither time nor memory.
  std::span<const std::int16_t> waiting(std::size_t channel) const;
  std::span<const AdpcmChannelState> encoder_states() const { return states_; }

 private:
  template <SampleFormat F>
  void add_frames(const std::byte* at, std::size_t frames, std::size_t stride);
  void add_silence(std::uint64_t frames);
  void append_zeros(std::uint64_t samples);

  LoopbackPlan plan_;
  std::vector<std::int16_t> samples_[2];
  // Sums of the frames averaged so far: wide, since the decimation factor of a very high
  // rate times a 16-bit value passes 32 bits.
  std::int64_t sums_[2] = {0, 0};
  std::uint32_t counter_ = 0;
  AdpcmChannelState states_[2];
};

}  // namespace hv::screen_capture
