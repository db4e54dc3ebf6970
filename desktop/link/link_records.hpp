#pragma once
// Session-link records owned by the desktop side: the unattended-access credentials
// (`RUA1` body).
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace hv::desktop {

// Holds a password: never log or display it.
struct AuthMessage {
  std::string username;
  std::string password;

  bool operator==(const AuthMessage&) const = default;
};

// Both keys required.
core::JsonResult<void> read_json(const core::JsonValue& v, AuthMessage& out);
core::JsonValue to_json(const AuthMessage& m);

// Compact JSON text, keys username, password.
std::string auth_message_to_json(const AuthMessage& m);
// The body of a `RUA1` message (everything after the magic).
core::JsonResult<AuthMessage> parse_auth_message(std::string_view text);

}  // namespace hv::desktop
