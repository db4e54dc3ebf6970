#pragma once
// The operator side's state behind the operator lock: the address book with its file,
// the connection request in flight and the open session with its flags.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "authentication/records.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "desktop/book/book_records.hpp"
#include "desktop/book/host_pins.hpp"
#include "platform/data_protection.hpp"

namespace hv::desktop {

// The request that the operator cancelled last, kept so that it can be taken up again.
struct CancelledRequest {
  core::uint128 cancelled_unix_ms = 0;
  std::string display_id;
  std::string request_id;
  std::string claim_secret;  // empty when there was none; never logged
};

struct ViewerRuntime {
  std::filesystem::path book_path;
  // In memory `book.password` is the operator's password in clear; the file holds it
  // only in its protected form, made by `protector` on every save.
  ViewerBook book;
  // The pinned host keys, in their own file beside the book.
  HostPinStore pins;
  // The code of the connection request recorded last (the host of the request in
  // flight or of the open session), and the code whose key was pinned at that
  // request's lookup: a first contact, whose fingerprint the user should compare.
  std::optional<std::string> current_host;
  std::optional<std::string> first_contact;
  // Protects the saved password; without one a password cannot be saved.
  std::shared_ptr<platform::DataProtector> protector;
  // Time source of the entries' attempt times and of the resume window.
  const core::Clock* clock = &core::system_clock();
  // Claim secret of the connection request in flight; memory only, never logged.
  std::optional<std::string> claim_secret;
  std::optional<CancelledRequest> last_cancelled;
  std::optional<std::string> session_id;
  core::uint128 session_expires_unix_ms = 0;  // meaningful only with a session ID
  bool channel_encrypted = false;
  bool screen_sharing = false;
  // What the host granted for the open session, as its last permissions message said.
  authentication::Permissions granted;
};

}  // namespace hv::desktop
