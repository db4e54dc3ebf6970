/*
 * Keeps claims of instance keys in one in-memory table, so a test can play both the process that
 * asks and the one already running. The registry and each signal it hands out share that table,
 * its mutex and its condition variable through a shared_ptr, so a signal may outlive the registry.
 * A successful claim holds the key until its signal is destroyed; meanwhile signal() queues
 * requests that wake wait(), and stop() ends the waiting.
 */
#include "platform/fake/fake_single_instance.hpp"

namespace hv::platform {

struct FakeInstanceRegistry::Shared {
  struct Entry {
    bool held_elsewhere = false;
    bool held_here = false;
    // Refused claims left until held_elsewhere clears; zero or less means no countdown.
    int release_after = -1;
    int pending = 0;
    int signals = 0;
    bool stopped = false;
    std::string answer;
  };
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Entry, std::less<>> entries;
  std::optional<std::string> failure;
  int claims = 0;
};

namespace {

class FakeSignal final : public InstanceSignal {
 public:
  FakeSignal(std::shared_ptr<FakeInstanceRegistry::Shared> shared, std::string key)
      : shared_(std::move(shared)), key_(std::move(key)) {}
  ~FakeSignal() override {
    std::lock_guard g(shared_->mutex);
    // Only the hold ends; the entry stays, so its signal count survives.
    shared_->entries[key_].held_here = false;
  }
  void answer_with(std::string text) override {
    std::lock_guard g(shared_->mutex);
    shared_->entries[key_].answer = std::move(text);
  }
  bool wait() override {
    std::unique_lock g(shared_->mutex);
    // This reference stays valid while the wait gives up the mutex: map nodes do not move and no
    // entry is erased.
    auto& e = shared_->entries[key_];
    shared_->changed.wait(g, [&] { return e.pending > 0 || e.stopped; });
    // Tested before stopped, so a request queued before a stop is still reported once; the next
    // wait then returns false.
    if (e.pending > 0) {
      e.pending = 0;  // requests that queued up count as one
      return true;
    }
    return false;
  }
  void stop() override {
    std::lock_guard g(shared_->mutex);
    shared_->entries[key_].stopped = true;
    shared_->changed.notify_all();
  }
  void release() override { stop(); }

 private:
  std::shared_ptr<FakeInstanceRegistry::Shared> shared_;
  std::string key_;
};

}  // namespace

FakeInstanceRegistry::FakeInstanceRegistry() : shared_(std::make_shared<Shared>()) {}

void FakeInstanceRegistry::hold_elsewhere(const std::string& key, bool held) {
  std::lock_guard g(shared_->mutex);
  shared_->entries[key].held_elsewhere = held;
}

void FakeInstanceRegistry::fail_claims(std::optional<std::string> detail) {
  std::lock_guard g(shared_->mutex);
  shared_->failure = std::move(detail);
}

void FakeInstanceRegistry::release_after_claims(const std::string& key, int claims) {
  std::lock_guard g(shared_->mutex);
  shared_->entries[key].release_after = claims;
}

int FakeInstanceRegistry::claims() const {
  std::lock_guard g(shared_->mutex);
  return shared_->claims;
}

int FakeInstanceRegistry::signals(const std::string& key) const {
  std::lock_guard g(shared_->mutex);
  auto it = shared_->entries.find(key);
  return it == shared_->entries.end() ? 0 : it->second.signals;
}

std::expected<std::unique_ptr<InstanceSignal>, InstanceClaimError> FakeInstanceRegistry::claim(
    std::string_view key) {
  std::lock_guard g(shared_->mutex);
  ++shared_->claims;
  // A forced failure counts as a claim but leaves the key's release countdown untouched.
  if (shared_->failure) {
    return std::unexpected(InstanceClaimError{InstanceClaimError::Kind::Failed, *shared_->failure});
  }
  auto& e = shared_->entries[std::string(key)];
  if (e.held_elsewhere || e.held_here) {
    // With release_after at 2, the first refused claim leaves 1 and the second reaches 0 and frees
    // the key, yet is itself refused; the third succeeds.
    if (e.held_elsewhere && e.release_after > 0 && --e.release_after == 0) {
      e.held_elsewhere = false;
    }
    return std::unexpected(InstanceClaimError{InstanceClaimError::Kind::AlreadyRunning, {}});
  }
  e.held_here = true;
  // Without this reset, a stop left by an earlier holder would end the new holder's first wait at
  // once.
  e.stopped = false;
  e.pending = 0;
  e.answer.clear();
  return std::make_unique<FakeSignal>(shared_, std::string(key));
}

std::optional<std::string> FakeInstanceRegistry::signal(std::string_view key) {
  std::lock_guard g(shared_->mutex);
  auto& e = shared_->entries[std::string(key)];
  ++e.signals;
  if (e.held_here) ++e.pending;
  shared_->changed.notify_all();
  if (!e.held_here) return std::nullopt;
  return e.answer;
}

}  // namespace hv::platform
