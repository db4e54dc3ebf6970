#pragma once
// The error of the identity, connection-state and unattended-access operations, with an
// English text for logs and a Turkish text for the front end.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace hv::authentication {

class AuthError {
 public:
  enum class Kind {
    IdentityIo,
    IdentityCorrupt,
    NoPendingRequest,
    NoAcceptedSession,
    RequestAlreadyPending,
    AlreadyAccepted,
    NotClient,
    Unattended,
    Storage,
  };

  // `path` is the identity file, or its folder when the folder could not be made.
  static AuthError identity_io(std::filesystem::path path, const std::error_code& source);
  static AuthError identity_io(std::filesystem::path path, std::string source_text);
  static AuthError identity_corrupt(std::string text) {
    return {Kind::IdentityCorrupt, std::move(text)};
  }
  static AuthError no_pending_request() { return {Kind::NoPendingRequest, {}}; }
  static AuthError no_accepted_session() { return {Kind::NoAcceptedSession, {}}; }
  static AuthError request_already_pending() { return {Kind::RequestAlreadyPending, {}}; }
  static AuthError already_accepted() { return {Kind::AlreadyAccepted, {}}; }
  static AuthError not_client() { return {Kind::NotClient, {}}; }
  // `user_text` is one of the fixed Turkish texts of the credential checks.
  static AuthError unattended(std::string user_text) {
    return {Kind::Unattended, std::move(user_text)};
  }
  static AuthError storage(std::string text) { return {Kind::Storage, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text: the corrupt reason, the I/O error's text, the user or storage text.
  const std::string& text() const { return text_; }
  const std::filesystem::path& path() const { return path_; }
  // The variant name with its payload, for the security log.
  std::string debug() const;

  bool operator==(const AuthError&) const = default;

 private:
  AuthError(Kind kind, std::string text, std::filesystem::path path = {},
            std::string source_detail = {})
      : kind_(kind),
        text_(std::move(text)),
        path_(std::move(path)),
        detail_(std::move(source_detail)) {}

  Kind kind_;
  std::string text_;
  std::filesystem::path path_;
  std::string detail_;
};

// "identity io {path}: {source}", "identity corrupt: {}", "no pending request", ...
std::string fmt_auth_error(const AuthError& error);

// Logs the error at ERROR on target `security` ("auth error mapped for IPC" with `error`
// and `detail`) and returns the Turkish sentence for the front end.
std::string map_auth_error_for_ipc(AuthError error);

// The Turkish sentence alone, without logging.
std::string_view auth_error_user_text(const AuthError& error);

}  // namespace hv::authentication
