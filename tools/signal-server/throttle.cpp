/*
 * Reduces a peer address to the source it is limited by, and keeps failure waits and request
 * tokens per key. No timers run: an entry is brought up to date from the caller's now_ms when its
 * key is next used. Even asking for a wait makes the key the newest in its table.
 */
#include "tools/signal-server/throttle.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace hv::signal_server {

std::string caller_source(std::string_view peer_address) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(peer_address, ec);
  if (ec) return std::string(peer_address);
  if (address.is_v4()) return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  // Checked before the /64 cut, which would put all mapped IPv4 callers into the one network
  // ::/64.
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  return boost::asio::ip::make_network_v6(v6, 64).canonical().to_string();
}

FailureBackoff::Entry* FailureBackoff::live(const std::string& key, std::uint64_t now_ms) {
  Entry* e = table_.find(key);
  // The first comparison keeps the unsigned subtraction from wrapping when now_ms lies before the
  // last failure.
  if (e && now_ms >= e->last_ms && now_ms - e->last_ms >= policy_.forget_after_ms) {
    table_.erase(key);
    return nullptr;
  }
  return e;
}

std::uint64_t FailureBackoff::wait_ms(const std::string& key, std::uint64_t now_ms) {
  const Entry* e = live(key, now_ms);
  if (!e || e->failures < policy_.free_failures) return 0;
  // Doubling stops well before the shift could overflow; the cap holds long before.
  const int doublings = std::min(e->failures - policy_.free_failures, 40);
  const std::uint64_t wait = std::min(policy_.first_wait_ms << doublings, policy_.max_wait_ms);
  const std::uint64_t until = e->last_ms + wait;
  return until > now_ms ? until - now_ms : 0;
}

void FailureBackoff::fail(const std::string& key, std::uint64_t now_ms) {
  live(key, now_ms);  // forgotten failures start over
  Entry& e = table_.touch(key);
  if (e.failures < 1'000'000) ++e.failures;
  e.last_ms = now_ms;
}

bool RateLimiter::take(const std::string& key, std::uint64_t now_ms) {
  Bucket& b = table_.touch(key);
  // A new key starts with a full burst; the flag tells it from a bucket that has been emptied.
  if (!b.started) {
    b = Bucket{true, policy_.burst, now_ms};
  } else if (now_ms > b.last_ms) {
    // Fractions are kept: at 10 per second, 50 ms add half a token, even if this call is refused.
    const double refill = static_cast<double>(now_ms - b.last_ms) * policy_.per_second / 1000.0;
    b.tokens = std::min(policy_.burst, b.tokens + refill);
    b.last_ms = now_ms;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

}  // namespace hv::signal_server
