/*
 * Compares request headers with the bridge's exact address, cuts paths and parameters out of raw
 * request targets, and keeps one token for each window label. Issuing, looking up and revoking
 * tokens share one map under one mutex.
 */
#include "shell/request_guard.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "core/hex.hpp"
#include "core/random.hpp"
#include "shell/app_config.hpp"

namespace hv::shell {

bool host_allowed(std::string_view host_header, unsigned short port) {
  return host_header == "127.0.0.1:" + std::to_string(port);
}

bool origin_allowed(std::string_view origin_header, unsigned short port) {
  return origin_header == loopback_origin(port);
}

std::string_view target_path(std::string_view target) {
  // Without either mark the find gives npos, and substr then keeps the whole target.
  return target.substr(0, target.find_first_of("?#"));
}

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  // The fragment goes first, so a question mark inside it starts no query: "/a#x?t=1" has no
  // parameter t.
  target = target.substr(0, target.find('#'));
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // The first match wins, undecoded: "?t=1&t=2" gives "1". A bare "t" gives an empty value, not
    // nullopt.
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string WindowTokens::issue(std::string_view label) {
  std::array<std::uint8_t, 32> bytes{};
  core::secure_random().fill(bytes);
  std::string token = core::hex_encode(bytes);
  std::lock_guard lock(mutex_);
  by_label_.insert_or_assign(std::string(label), token);
  return token;
}

std::optional<std::string> WindowTokens::label_for(std::string_view token) const {
  std::lock_guard lock(mutex_);
  std::optional<std::string> found;
  for (const auto& [label, known] : by_label_) {
    // The sizes must match first, as CRYPTO_memcmp reads token.size() bytes from both sides. The
    // loop goes on after a match, so its length does not tell which entry matched.
    if (known.size() == token.size() &&
        CRYPTO_memcmp(known.data(), token.data(), token.size()) == 0)
      found = label;
  }
  return found;
}

std::optional<std::string> WindowTokens::token_of(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = by_label_.find(label);
  if (it == by_label_.end()) return std::nullopt;
  return it->second;
}

void WindowTokens::revoke(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (const auto it = by_label_.find(label); it != by_label_.end()) by_label_.erase(it);
}

}  // namespace hv::shell
