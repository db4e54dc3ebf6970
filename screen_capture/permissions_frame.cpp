#include "screen_capture/permissions_frame.hpp"

#include <cstring>
#include <string>

#include "core/json.hpp"
#include "screen_capture/byte_order.hpp"
#include "screen_capture/stream_messages.hpp"

namespace hv::screen_capture {

namespace {

constexpr const char* kKeys[7] = {"screen", "mouse", "keyboard", "files", "clipboard", "chat", "admin"};
constexpr std::size_t kRequired = 5;

bool* field(PermissionSet& p, std::size_t i) {
  bool* fields[7] = {&p.screen, &p.mouse, &p.keyboard, &p.files, &p.clipboard, &p.chat, &p.admin};
  return fields[i];
}

}  // namespace

PermissionSet normalise_permissions(PermissionSet p) {
  if (p.mouse || p.keyboard || p.files || p.clipboard || p.chat || p.admin) p.screen = true;
  return p;
}

std::vector<std::uint8_t> encode_permissions_frame(const PermissionSet& permissions) {
  PermissionSet p = normalise_permissions(permissions);
  auto v = core::JsonValue::object();
  for (std::size_t i = 0; i < 7; ++i) v.set(kKeys[i], core::JsonValue::boolean(*field(p, i)));
  return encode_text_frame("HVP1", core::write_json(v));
}

std::optional<PermissionSet> decode_permissions_frame(std::span<const std::uint8_t> message) {
  if (message.size() < 5 || !detail::starts_with_magic(message, "HVP1")) return std::nullopt;
  auto v = core::parse_json(detail::body_text(message));
  if (!v) return std::nullopt;
  PermissionSet p;
  core::ObjectReader r(*v, "struct Permissions", 7);
  for (std::size_t i = 0; i < 7; ++i) {
    if (i < kRequired) r.required(kKeys[i], *field(p, i));
    else r.defaulted(kKeys[i], *field(p, i));
  }
  if (!r.ok() || !r.finish()) return std::nullopt;
  return normalise_permissions(p);
}

}  // namespace hv::screen_capture
