/*
 * Turns configured relay addresses into the forms the transports use by trimming text and swapping
 * prefixes; host names and port numbers are not validated.
 */
#include "relay/addresses.hpp"

#include "core/utf8.hpp"

namespace hv::relay {
namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<std::string, std::string> normalize_relay_url(std::string_view configured) {
  const std::string_view t = core::utf8_trim(configured);
  if (t.empty()) return std::unexpected(std::string(kRelayUrlEmpty));
  return std::string(trim_slashes(t));
}

std::optional<std::string> ws_relay_url(std::string_view signaling_base) {
  const std::string_view t = trim_slashes(core::utf8_trim(signaling_base));
  if (t.empty()) return std::nullopt;
  std::string out;
  if (t.starts_with("https://"))
    out = "wss://" + std::string(t.substr(8));
  else if (t.starts_with("http://"))
    out = "ws://" + std::string(t.substr(7));
  else
    return std::nullopt;
  return out + "/v1/relay";
}

std::optional<std::string> parse_tcp_relay_addr(std::string_view address) {
  std::string_view t = core::utf8_trim(address);
  if (t.empty()) return std::nullopt;
  if (t.starts_with("tcp://"))
    t.remove_prefix(6);
  else if (t.starts_with("relay://"))
    t.remove_prefix(8);
  t = trim_slashes(t);
  if (t.empty() || t.find(':') == std::string_view::npos) return std::nullopt;
  return std::string(t);
}

bool is_ws_relay_url(std::string_view address) {
  return address.starts_with("wss://") || address.starts_with("ws://");
}

}  // namespace hv::relay
