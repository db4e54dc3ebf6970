#include "desktop/link/link_records.hpp"

namespace hv::desktop {

core::JsonResult<void> read_json(const core::JsonValue& v, AuthMessage& out) {
  return core::read_whole(out, [&](AuthMessage& m) {
    return core::ObjectReader(v, "struct AuthMessage")
        .required("username", m.username)
        .required("password", m.password)
        .finish();
  });
}

core::JsonValue to_json(const AuthMessage& m) {
  core::JsonValue v = core::JsonValue::object();
  v.set("username", core::JsonValue::string(m.username))
      .set("password", core::JsonValue::string(m.password));
  return v;
}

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
