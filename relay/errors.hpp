#pragma once
// Error types of peer links. Each displays a fixed text; I/O errors carry the
// platform's text inside "bağlantı: {}".
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// Failure of a peer link or of making one (the direct attempt, a relay join).
class LinkError {
 public:
  enum class Kind : std::uint8_t { Io, Frame, P2pFailed, SessionMismatch, JoinRejected };
  static LinkError io(IoError e) { return LinkError(Kind::Io, std::move(e), {}); }
  static LinkError frame(FrameError f) { return LinkError(Kind::Frame, {}, f); }
  static LinkError p2p_failed() { return LinkError(Kind::P2pFailed, {}, {}); }
  static LinkError session_mismatch() { return LinkError(Kind::SessionMismatch, {}, {}); }
  static LinkError join_rejected() { return LinkError(Kind::JoinRejected, {}, {}); }
  static LinkError from(StreamError e);

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }
  FrameError frame_error() const { return frame_; }
  // "bağlantı: {}", "protokol: {}", "p2p başarısız", "oturum uyuşmazlığı",
  // "katılım reddedildi".
  std::string text() const;

 private:
  LinkError(Kind k, IoError io, FrameError f) : kind_(k), io_(std::move(io)), frame_(f) {}
  Kind kind_;
  IoError io_;
  FrameError frame_;
};

}  // namespace hv::relay
