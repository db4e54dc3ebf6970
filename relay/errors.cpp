/*
 * Turns errno values and frame failures into error objects and fixed user texts. An I/O failure
 * picks up the platform's text when it is made, so text() later only adds a prefix to it.
 */
#include "relay/errors.hpp"

#include <cerrno>
#include <cstring>

namespace hv::relay {

std::string_view frame_error_text(FrameError e) {
  switch (e) {
    case FrameError::Invalid:
      return "geçersiz çerçeve";
    case FrameError::TooBig:
      return "çerçeve çok büyük";
    case FrameError::Truncated:
      return "eksik veri";
  }
  // Reached only by a value outside the enumerators, which then reads as an invalid frame.
  return "geçersiz çerçeve";
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  // Copies the text, which may lie in the local buf.
  return IoError{err, text};
}

IoError IoError::connection_aborted() { return from_errno(ECONNABORTED); }
IoError IoError::timed_out() { return from_errno(ETIMEDOUT); }

LinkError LinkError::from(StreamError e) {
  if (auto* err = std::get_if<IoError>(&e)) return io(std::move(*err));
  return frame(std::get<FrameError>(e));
}

std::string LinkError::text() const {
  switch (kind_) {
    case Kind::Io:
      return "bağlantı: " + io_.text;
    case Kind::Frame:
      return "protokol: " + std::string(frame_error_text(frame_));
    case Kind::P2pFailed:
      return "p2p başarısız";
    case Kind::SessionMismatch:
      return "oturum uyuşmazlığı";
    case Kind::JoinRejected:
      return "katılım reddedildi";
  }
  return {};
}

}  // namespace hv::relay
