#include "desktop/link/link_records.hpp"

namespace hv::desktop {

namespace {

constexpr core::JsonFields kAuthMessageFields{core::field("username", &AuthMessage::username),
                                              core::field("password", &AuthMessage::password)};

}  // namespace

core::JsonResult<void> read_json(const core::JsonValue& v, AuthMessage& out) {
  return kAuthMessageFields.read(v, out, "struct AuthMessage");
}

core::JsonValue to_json(const AuthMessage& m) { return kAuthMessageFields.write(m); }

std::string auth_message_to_json(const AuthMessage& m) { return core::write_json(to_json(m)); }

core::JsonResult<AuthMessage> parse_auth_message(std::string_view text) {
  auto r = core::parse_record<AuthMessage>(text);
  // A syntax error quotes the text it last read, which may be part of the password;
  // the error is logged by the receiver, so keep only the position and the cause.
  if (!r) {
    if (auto quoted = r.error().text.find("; last read:"); quoted != std::string::npos) {
      r.error().text.erase(quoted);
    }
  }
  return r;
}

}  // namespace hv::desktop
