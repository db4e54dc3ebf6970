#pragma once
// Error types of peer links. Each displays a fixed text; I/O errors carry the
// platform's text inside "bağlantı: {}".
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace hv::relay {

enum class FrameError : std::uint8_t { Invalid, TooBig, Truncated };

// "geçersiz çerçeve", "çerçeve çok büyük", "eksik veri".
std::string_view frame_error_text(FrameError e);

// An operating-system I/O failure: errno value and its text.
struct IoError {
  int code = 0;
  std::string text;

  static IoError from_errno(int err);
  // The failure of a link whose reader or session ended, or whose lock is poisoned.
  static IoError connection_aborted();
  static IoError timed_out();
  bool operator==(const IoError&) const = default;
};

// An I/O or frame failure of a stream operation (length-prefixed reads and writes).
using StreamError = std::variant<IoError, FrameError>;

// Failure of the direct link.
class PathError {
 public:
  enum class Kind : std::uint8_t { Io, Frame, P2pFailed, SessionMismatch };
  static PathError io(IoError e) { return PathError(Kind::Io, std::move(e), {}); }
  static PathError frame(FrameError f) { return PathError(Kind::Frame, {}, f); }
  static PathError p2p_failed() { return PathError(Kind::P2pFailed, {}, {}); }
  static PathError session_mismatch() { return PathError(Kind::SessionMismatch, {}, {}); }
  static PathError from(StreamError e);

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }
  FrameError frame_error() const { return frame_; }
  // "bağlantı: {}", "protokol: {}", "p2p başarısız", "oturum uyuşmazlığı".
  std::string text() const;

 private:
  PathError(Kind k, IoError io, FrameError f) : kind_(k), io_(std::move(io)), frame_(f) {}
  Kind kind_;
  IoError io_;
  FrameError frame_;
};

// Failure of a relay link (TCP or WebSocket).
class RelayError {
 public:
  enum class Kind : std::uint8_t { Io, Frame, JoinRejected };
  static RelayError io(IoError e) { return RelayError(Kind::Io, std::move(e), {}); }
  static RelayError frame(FrameError f) { return RelayError(Kind::Frame, {}, f); }
  static RelayError join_rejected() { return RelayError(Kind::JoinRejected, {}, {}); }
  static RelayError from(StreamError e);

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }
  FrameError frame_error() const { return frame_; }
  // "bağlantı: {}", "protokol: {}", "katılım reddedildi".
  std::string text() const;

 private:
  RelayError(Kind k, IoError io, FrameError f) : kind_(k), io_(std::move(io)), frame_(f) {}
  Kind kind_;
  IoError io_;
  FrameError frame_;
};

// The one error of an established link: a PathError for direct links, a RelayError for
// relay links. Displays as the error it carries.
class LinkError {
 public:
  LinkError(PathError e) : v_(std::move(e)) {}
  LinkError(RelayError e) : v_(std::move(e)) {}
  const std::variant<PathError, RelayError>& error() const { return v_; }
  // True when the message was refused as a frame (too large); the link stays usable.
  bool is_frame_error() const;
  std::string text() const;

 private:
  std::variant<PathError, RelayError> v_;
};

}  // namespace hv::relay
