#pragma once
// Random (version 4) UUIDs in their hyphenated lower-case form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/random.hpp"

namespace hv::core {

using Uuid = std::array<std::uint8_t, 16>;

Uuid new_uuid_v4(RandomSource& random = secure_random());
std::string format_uuid(const Uuid& id);
// The 36-character hyphenated form, either case; nullopt for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);
// A fresh v4 UUID as text.
std::string new_uuid_text(RandomSource& random = secure_random());

}  // namespace hv::core
