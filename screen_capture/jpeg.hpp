#pragma once
// JPEG encoding of 8-bit BGRA pixels (alpha ignored) with TurboJPEG, 4:2:0 subsampling.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace hv::screen_capture {

inline constexpr std::uint8_t kJpegMinQuality = 25;
inline constexpr std::uint8_t kJpegMaxQuality = 90;

// Error texts of the encoder.
inline constexpr const char* kJpegSizeMismatch = "boyut uyuşmuyor";
inline constexpr const char* kJpegSizeOverflow = "boyut taşması";
inline constexpr const char* kJpegEncodeFailed = "jpeg kodlanamadı";

// One compressor handle and one scratch buffer, reused for every picture it encodes.
// Not thread-safe; one per user thread.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(JpegEncoder&&) noexcept;
  JpegEncoder& operator=(JpegEncoder&&) noexcept;

  // Encodes `height` rows of `width` pixels, `pitch` bytes apart, into `out` (its content
  // is replaced, its capacity reused). Quality is clamped to 25..90.
  std::expected<void, std::string> encode(const std::uint8_t* pixels, std::uint32_t width,
                                          std::size_t pitch, std::uint32_t height,
                                          std::uint8_t quality, std::vector<std::uint8_t>& out);

  // A tightly packed picture: the buffer must hold exactly width × height × 4 bytes.
  std::expected<void, std::string> encode_bgra(std::span<const std::uint8_t> pixels,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint8_t quality,
                                               std::vector<std::uint8_t>& out);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// With a fresh encoder; the stream's hot path keeps its own `JpegEncoder` instead.
std::expected<void, std::string> encode_jpeg_bgra(std::span<const std::uint8_t> pixels,
                                                  std::uint32_t width, std::uint32_t height,
                                                  std::uint8_t quality,
                                                  std::vector<std::uint8_t>& out);
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_frame(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality);

}  // namespace hv::screen_capture
