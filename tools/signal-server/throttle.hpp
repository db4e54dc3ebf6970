#pragma once
// Per-caller limits of the signalling server: a doubling back-off after repeated failures
// and token buckets for request rates. Each keeps a table of bounded size in which the
// least recently touched key gives way. Not thread-safe: the service's lock guards them.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace hv::signal_server {

// The source a call is limited by: the peer's IPv4 address, or the /64 network of an
// IPv6 peer (one subscriber's share), so that cycling the low bits escapes nothing.
// Text that is no address is returned unchanged.
std::string caller_source(std::string_view peer_address);

// At most `capacity` keys; touching a key makes it the newest, adding one to a full
// table drops the oldest.
template <class Value>
class RecentTable {
 public:
  explicit RecentTable(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  Value* find(const std::string& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  Value& touch(const std::string& key) {
    if (Value* v = find(key)) return *v;
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, Value{});
    index_.emplace(key, order_.begin());
    return order_.front().second;
  }
  void erase(const std::string& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }
  std::size_t size() const { return index_.size(); }

 private:
  using Order = std::list<std::pair<std::string, Value>>;
  std::size_t capacity_;
  Order order_;  // newest first
  std::unordered_map<std::string, typename Order::iterator> index_;
};

struct BackoffPolicy {
  int free_failures = 5;                // failures before the first wait
  std::uint64_t first_wait_ms = 1'000;  // each further failure doubles the wait
  std::uint64_t max_wait_ms = 300'000;
  std::uint64_t forget_after_ms = 600'000;  // failures quiet this long are forgotten
  std::size_t max_keys = 10'000;
};

// Failures per key; past the free ones, a key waits after each failure twice as long as
// after the one before.
class FailureBackoff {
 public:
  explicit FailureBackoff(BackoffPolicy policy) : policy_(policy), table_(policy.max_keys) {}

  // How long `key` must still wait before its next try; 0 when it may try now.
  std::uint64_t wait_ms(const std::string& key, std::uint64_t now_ms);
  void fail(const std::string& key, std::uint64_t now_ms);
  void clear(const std::string& key) { table_.erase(key); }
  std::size_t size() const { return table_.size(); }

 private:
  struct Entry {
    int failures = 0;
    std::uint64_t last_ms = 0;
  };
  // The entry of `key` unless it is absent or forgotten.
  Entry* live(const std::string& key, std::uint64_t now_ms);

  BackoffPolicy policy_;
  RecentTable<Entry> table_;
};

struct RatePolicy {
  double per_second = 10;
  double burst = 20;
  std::size_t max_keys = 10'000;
};

// A token bucket per key.
class RateLimiter {
 public:
  explicit RateLimiter(RatePolicy policy) : policy_(policy), table_(policy.max_keys) {}

  // Takes one token of `key`'s bucket; false when it is empty.
  bool take(const std::string& key, std::uint64_t now_ms);
  std::size_t size() const { return table_.size(); }

 private:
  struct Bucket {
    bool started = false;
    double tokens = 0;
    std::uint64_t last_ms = 0;
  };
  RatePolicy policy_;
  RecentTable<Bucket> table_;
};

}  // namespace hv::signal_server
