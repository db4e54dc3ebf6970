#pragma once
// A value behind a mutex that becomes poisoned when a holder leaves by exception,
// so that later users see a fixed failure instead of a half-changed value.
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace hv::core {

struct LockPoisoned {};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Lock {
   public:
    Lock(Lock&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          lock_(std::move(o.lock_)),
          exceptions_(o.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& g)
        : owner_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The value under the lock, or LockPoisoned (the lock is released again then).
  std::expected<Lock, LockPoisoned> lock() {
    Lock l(*this);
    if (poisoned_) return std::unexpected(LockPoisoned{});
    return l;
  }

  // The value under the lock even when it is poisoned, for readers that accept a
  // value left by a failed holder.
  Lock lock_ignoring_poison() { return Lock(*this); }

  bool is_poisoned() {
    std::lock_guard g(mutex_);
    return poisoned_;
  }
  // Marks the value poisoned (for tests of the failure paths).
  void poison() {
    std::lock_guard g(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace hv::core
