#pragma once
// HVP1: the permissions the host granted, "HVP1" followed by one JSON object with the
// keys screen, mouse, keyboard, files, clipboard, chat, admin.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "authentication/records.hpp"

namespace hv::screen_capture {

using authentication::Permissions;

// Any granted permission implies screen sharing.
Permissions normalise_permissions(Permissions p);

std::vector<std::uint8_t> encode_permissions_frame(const Permissions& permissions);
// Nothing when the bytes are not a valid HVP1 message (then they are of another kind).
std::optional<Permissions> decode_permissions_frame(std::span<const std::uint8_t> message);

}  // namespace hv::screen_capture
