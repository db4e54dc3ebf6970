/*
 * Builds the I/O errors and turns an AuthError into three texts: a debug form, an English log line
 * and a Turkish sentence for the user. map_auth_error_for_ipc brings them together: the first two
 * go to the log and the third goes back to the caller. A new Kind needs a case in all three
 * switches, otherwise it falls through to the generic text after them.
 */
#include "authentication/error.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/startup_error.hpp"

namespace hv::authentication {

AuthError AuthError::identity_io(std::filesystem::path path, const std::error_code& source) {
  auto logged = core::logged_error(source);
  // The display text is what text() returns; the detail comes out through debug() alone.
  return {Kind::IdentityIo, std::move(logged.display), std::move(path), std::move(logged.detail)};
}

AuthError AuthError::identity_io(std::filesystem::path path, std::string source_text) {
  // Copied before source_text is moved from, so text and detail end up equal.
  std::string detail = source_text;
  return {Kind::IdentityIo, std::move(source_text), std::move(path), std::move(detail)};
}

std::string AuthError::debug() const {
  switch (kind_) {
    case Kind::IdentityIo:
      // The path is quoted, while detail_ is inserted just as it was stored.
      return "IdentityIo { path: " + core::json_quote(path_.string()) + ", source: " + detail_ +
             " }";
    case Kind::IdentityCorrupt:
      return "IdentityCorrupt(" + core::json_quote(text_) + ")";
    case Kind::NoPendingRequest:
      return "NoPendingRequest";
    case Kind::NoAcceptedSession:
      return "NoAcceptedSession";
    case Kind::RequestAlreadyPending:
      return "RequestAlreadyPending";
    case Kind::AlreadyAccepted:
      return "AlreadyAccepted";
    case Kind::NotClient:
      return "NotClient";
    case Kind::Unattended:
      return "Unattended(" + core::json_quote(text_) + ")";
    case Kind::Storage:
      return "Storage(" + core::json_quote(text_) + ")";
  }
  return "AuthError";
}

std::string fmt_auth_error(const AuthError& e) {
  using K = AuthError::Kind;
  switch (e.kind()) {
    case K::IdentityIo:
      return "identity io " + e.path().string() + ": " + e.text();
    case K::IdentityCorrupt:
      return "identity corrupt: " + e.text();
    case K::NoPendingRequest:
      return "no pending request";
    case K::NoAcceptedSession:
      return "no accepted session";
    case K::RequestAlreadyPending:
      return "request already pending";
    case K::AlreadyAccepted:
      return "already accepted";
    case K::NotClient:
      return "not client";
    case K::Unattended:
      return "unattended: " + e.text();
    case K::Storage:
      return "storage: " + e.text();
  }
  return "auth error";
}

std::string_view auth_error_user_text(const AuthError& e) {
  using K = AuthError::Kind;
  switch (e.kind()) {
    case K::IdentityIo:
    case K::IdentityCorrupt:
      // Both identity kinds share one sentence without path or cause; those details go to the log.
      return "Cihaz kimliği hazırlanamadı.";
    case K::NoPendingRequest:
      return "Bekleyen bağlantı isteği yok.";
    case K::NoAcceptedSession:
      return "Kabul edilmiş bir oturum yok.";
    case K::RequestAlreadyPending:
      return "Zaten bekleyen bir bağlantı isteği var.";
    case K::AlreadyAccepted:
      return "Oturum zaten kabul edilmiş.";
    case K::NotClient:
      return "Bu işlem yalnızca Client uygulamasında geçerlidir.";
    case K::Unattended:
      // This view points into the error's own string, so it must not be used after `e` is gone.
      return e.text();
    case K::Storage:
      return "Ayar kaydedilemedi.";
  }
  return core::kGenericUserText;
}

std::string map_auth_error_for_ipc(AuthError error) {
  // Checked first so that the two log texts are not built when nothing would be written.
  if (core::log_enabled(core::LogLevel::Error, "security")) {
    core::log_error("security", "auth error mapped for IPC",
                    {{"error", fmt_auth_error(error)}, {"detail", error.debug()}});
  }
  // An owned copy is needed, because the view may point into `error`, which ends with this call.
  return std::string(auth_error_user_text(error));
}

}  // namespace hv::authentication
