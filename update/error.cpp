/*
 * Builds I/O errors from a system code or from the program's own text, and renders an error in two
 * forms. The kind picks the wording of both: a short text for display, and the enumerator's name
 * with details for the log.
 */
#include "update/error.hpp"

#include <array>

#include "core/json.hpp"

namespace hv::update {

namespace {
// Indexed by the enumerator's value, so the order must follow UpdateErrorKind: Io has the value 2
// and gives "Io" here.
constexpr std::array<std::string_view, 9> kNames = {
    "Config",           "Network",      "Io",        "InvalidJson",
    "InvalidSignature", "HashMismatch", "NoPackage", "UnsupportedPlatform",
    "RefusedUnverified"};
}  // namespace

UpdateError UpdateError::io(const std::error_code& ec) {
  return {UpdateErrorKind::Io, ec.message(), core::logged_error(ec).detail};
}

UpdateError UpdateError::io(std::errc kind, std::string text) {
  const auto ec = std::make_error_code(kind);
  // Built before `text` is moved into the result. Quoting it as JSON keeps quotes and line breaks
  // inside the text from blurring the log line.
  std::string debug = "kind " + ec.message() + ", " + core::json_quote(text);
  return {UpdateErrorKind::Io, std::move(text), std::move(debug)};
}

std::string UpdateError::display() const {
  switch (kind_) {
    case UpdateErrorKind::Config:
      return "yapılandırma: " + text_;
    case UpdateErrorKind::Network:
      return "ağ: " + text_;
    case UpdateErrorKind::Io:
      return "i/o: " + text_;
    case UpdateErrorKind::InvalidJson:
      return "geçersiz JSON";
    case UpdateErrorKind::InvalidSignature:
      return "imza geçersiz veya eksik";
    case UpdateErrorKind::HashMismatch:
      return "paket hash uyuşmuyor";
    case UpdateErrorKind::NoPackage:
      return "uygun paket yok";
    case UpdateErrorKind::UnsupportedPlatform:
      return "platform desteklenmiyor";
    case UpdateErrorKind::RefusedUnverified:
      return "imzasız veya doğrulanmamış paket çalıştırılamaz";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return {};
}

std::string UpdateError::debug() const {
  std::string out(kNames[static_cast<std::size_t>(kind_)]);
  if (kind_ == UpdateErrorKind::Config || kind_ == UpdateErrorKind::Network)
    out += "(" + core::json_quote(text_) + ")";
  else if (kind_ == UpdateErrorKind::Io)
    out += "(" + io_debug_ + ")";
  return out;
}

}  // namespace hv::update
