/*
 * Packs permissions into a tagged JSON message and unpacks them again, applying the same screen
 * rule in both directions, so a peer that omits screen is still read consistently.
 */
#include "screen_capture/permissions_frame.hpp"

#include "core/json.hpp"
#include "core/message_tags.hpp"
#include "core/text_frame.hpp"

namespace hv::screen_capture {

Permissions normalise_permissions(Permissions p) {
  // Screen is only ever switched on here: mouse alone becomes mouse and screen, and nothing
  // granted stays nothing.
  if (p.mouse || p.keyboard || p.files || p.clipboard || p.chat || p.admin) p.screen = true;
  return p;
}

std::vector<std::uint8_t> encode_permissions_frame(const Permissions& permissions) {
  auto body = authentication::permissions_to_json(normalise_permissions(permissions));
  return core::encode_text_frame(core::tags::kPermissions, core::write_json(body));
}

std::optional<Permissions> decode_permissions_frame(std::span<const std::uint8_t> message) {
  auto body = core::text_frame_body(message, core::tags::kPermissions);
  if (!body) return std::nullopt;
  auto p = core::parse_record<Permissions>(*body);
  if (!p) return std::nullopt;
  return normalise_permissions(*p);
}

}  // namespace hv::screen_capture
