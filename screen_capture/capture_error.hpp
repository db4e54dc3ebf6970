#pragma once
// The error of the capture side; its text is what the stream logs.
#include <cstdint>
#include <string>
#include <string_view>

namespace hv::screen_capture {

struct CaptureError {
  enum class Kind : std::uint8_t { NoScreenSize, CopyFailed, InvalidBuffer, MonitorNotFound };
  Kind kind = Kind::CopyFailed;
  // What the platform said, for the log; empty when it said nothing.
  std::string detail;

  std::string_view text() const {
    switch (kind) {
      case Kind::NoScreenSize:
        return "ekran boyutu alınamadı";
      case Kind::CopyFailed:
        return "ekran kopyalanamadı";
      case Kind::InvalidBuffer:
        return "piksel tamponu geçersiz";
      case Kind::MonitorNotFound:
        return "monitör bulunamadı";
    }
    return "ekran kopyalanamadı";
  }
  bool operator==(const CaptureError&) const = default;
};

}  // namespace hv::screen_capture
