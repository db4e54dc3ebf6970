#include "tools/signal-server/proofs.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "core/hex.hpp"

namespace hv::signal_server {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string u128_text(core::uint128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (auto line : lines) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(line);
  }
  return out;
}

// Placeholder labels until the shared constants are available.
constexpr std::string_view kPresenceLabel = "hv-presence-v1-xxxxxxxxxxx";
constexpr std::string_view kDecisionLabel = "hv-decision-v1-xxxxxxxxx";

}  // namespace

bool is_display_id(std::string_view s) {
  if (s.size() != 9 || s[0] == '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_lower_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_id_text(std::string_view s) {
  if (s.size() < 32 || s.size() > 36) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'))
      return false;
  return true;
}

bool verify_ed25519(std::string_view public_key_hex, std::string_view text, std::string_view signature_hex) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 64> sig{};
  if (!core::hex_decode_into(public_key_hex, key) || !core::hex_decode_into(signature_hex, sig)) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

std::string presence_signing_text(const SignedFields& f, std::string_view device_name, std::string_view platform) {
  const std::string ts = u128_text(f.timestamp_ms);
  return join_lines({kPresenceLabel, f.display_id, f.public_key_hex, device_name, platform, ts, f.nonce_hex});
}

std::string decision_signing_text(const SignedFields& f, std::string_view request_id, std::string_view decision) {
  const std::string ts = u128_text(f.timestamp_ms);
  return join_lines({kDecisionLabel, f.display_id, f.public_key_hex, request_id, decision, ts, f.nonce_hex});
}

bool NonceLog::remember(const std::string& nonce, std::uint64_t now_ms, std::uint64_t keep_ms) {
  while (!order_.empty() && order_.front().first + keep_ms < now_ms) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  if (seen_.contains(nonce)) return false;
  seen_.insert(nonce);
  order_.emplace_back(now_ms, nonce);
  return true;
}

}  // namespace hv::signal_server
