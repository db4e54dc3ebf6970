#pragma once
// Relay address helpers used by transport selection.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace hv::relay {

inline constexpr std::string_view kRelayUrlEmpty =
    "relay_url boş; signaling HTTP zarfları kullanılacak";

// Trimmed, trailing '/' removed; kRelayUrlEmpty for a blank text.
std::expected<std::string, std::string> normalize_relay_url(std::string_view configured);
// "https://" -> "wss://", "http://" -> "ws://", then "/v1/relay" appended; nothing otherwise.
std::optional<std::string> ws_relay_url(std::string_view signaling_base);
// Host and port of a TCP relay address with an optional "tcp://" or "relay://" prefix.
std::optional<std::string> parse_tcp_relay_addr(std::string_view address);
// True for an address that begins with "ws://" or "wss://" (lower case).
bool is_ws_relay_url(std::string_view address);

}  // namespace hv::relay
