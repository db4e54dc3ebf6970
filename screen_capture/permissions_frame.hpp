#pragma once
// HVP1: the permissions the host granted, "HVP1" followed by one JSON object with the
// keys screen, mouse, keyboard, files, clipboard, chat, admin.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hv::screen_capture {

// Seven permission flags, in wire order.
struct PermissionSet {
  bool screen = false;
  bool mouse = false;
  bool keyboard = false;
  bool files = false;
  bool clipboard = false;
  bool chat = false;
  bool admin = false;
  bool operator==(const PermissionSet&) const = default;
};

// Any granted permission implies screen sharing.
PermissionSet normalise_permissions(PermissionSet p);

std::vector<std::uint8_t> encode_permissions_frame(const PermissionSet& permissions);
// Nothing when the bytes are not a valid HVP1 message (then they are of another kind).
std::optional<PermissionSet> decode_permissions_frame(std::span<const std::uint8_t> message);

}  // namespace hv::screen_capture
