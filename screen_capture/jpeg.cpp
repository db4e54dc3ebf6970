#include "screen_capture/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace hv::screen_capture {

namespace {

struct TjDestroy {
  void operator()(void* h) const {
    if (h) tjDestroy(h);
  }
};

struct TjFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

}  // namespace

struct JpegEncoder::Handle {
  std::unique_ptr<void, TjDestroy> compressor{tjInitCompress()};
  // Output buffer of tjBufSize bytes for the largest picture so far; TurboJPEG writes
  // into it without reallocating, then the JPEG is copied out.
  std::unique_ptr<unsigned char, TjFree> scratch;
  unsigned long scratch_size = 0;
};

JpegEncoder::JpegEncoder() : handle_(std::make_unique<Handle>()) {}
JpegEncoder::~JpegEncoder() = default;
JpegEncoder::JpegEncoder(JpegEncoder&&) noexcept = default;
JpegEncoder& JpegEncoder::operator=(JpegEncoder&&) noexcept = default;

std::expected<void, std::string> JpegEncoder::encode(const std::uint8_t* pixels,
                                                     std::uint32_t width, std::size_t pitch,
                                                     std::uint32_t height, std::uint8_t quality,
                                                     std::vector<std::uint8_t>& out) {
  if (width > 65535 || height > 65535) return std::unexpected(kJpegSizeOverflow);
  out.clear();
  const int q = std::clamp<int>(quality, kJpegMinQuality, kJpegMaxQuality);
  if (!handle_ || !handle_->compressor || width == 0 || height == 0 || pitch > 0x7FFFFFFF) {
    return std::unexpected(kJpegEncodeFailed);
  }
  const unsigned long need =
      tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) return std::unexpected(kJpegEncodeFailed);
  if (need > handle_->scratch_size) {
    handle_->scratch.reset(tjAlloc(static_cast<int>(need)));
    handle_->scratch_size = handle_->scratch ? need : 0;
    if (!handle_->scratch) return std::unexpected(kJpegEncodeFailed);
  }
  // 4:2:0 and the fast integer DCT: qualities are capped at 90, where its loss of
  // accuracy is negligible, and it keeps a whole-screen encode within the frame budget.
  unsigned char* buf = handle_->scratch.get();
  unsigned long size = handle_->scratch_size;
  int rc = tjCompress2(handle_->compressor.get(), pixels, static_cast<int>(width),
                       static_cast<int>(pitch), static_cast<int>(height), TJPF_BGRX, &buf, &size,
                       TJSAMP_420, q, TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
  if (rc != 0 || buf != handle_->scratch.get()) return std::unexpected(kJpegEncodeFailed);
  out.assign(buf, buf + size);
  return {};
}

std::expected<void, std::string> JpegEncoder::encode_bgra(std::span<const std::uint8_t> pixels,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::uint8_t quality,
                                                          std::vector<std::uint8_t>& out) {
  if (pixels.size() != static_cast<std::size_t>(width) * height * 4) {
    return std::unexpected(kJpegSizeMismatch);
  }
  return encode(pixels.data(), width, static_cast<std::size_t>(width) * 4, height, quality, out);
}

std::expected<void, std::string> encode_jpeg_bgra(std::span<const std::uint8_t> pixels,
                                                  std::uint32_t width, std::uint32_t height,
                                                  std::uint8_t quality,
                                                  std::vector<std::uint8_t>& out) {
  JpegEncoder encoder;
  return encoder.encode_bgra(pixels, width, height, quality, out);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_frame(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality) {
  std::vector<std::uint8_t> out;
  if (auto r = encode_jpeg_bgra(pixels, width, height, quality, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

}  // namespace hv::screen_capture
