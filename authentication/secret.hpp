#pragma once
// Key material in memory: fixed 32-byte secrets that wipe themselves.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/crypto.hpp"

namespace hv::authentication {

// Sets all 32 bytes to zero, one store per byte, in a way the compiler keeps even when
// the buffer is never read again.
inline void zeroize_key32(std::span<std::uint8_t, 32> key) { core::secure_zero(key); }

// 32 secret bytes, overwritten with zeros when dropped or moved from.
class Secret32 {
 public:
  Secret32() = default;
  explicit Secret32(std::span<const std::uint8_t, 32> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  Secret32(const Secret32&) = default;
  Secret32& operator=(const Secret32&) = default;
  Secret32(Secret32&& other) noexcept : bytes_(other.bytes_) { zeroize_key32(other.bytes_); }
  Secret32& operator=(Secret32&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      zeroize_key32(other.bytes_);
    }
    return *this;
  }
  ~Secret32() { zeroize_key32(bytes_); }

  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }
  std::span<std::uint8_t, 32> mutable_bytes() { return bytes_; }
  bool operator==(const Secret32&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// A secret of any length (unprotected plaintext), overwritten with zeros when dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t>&& bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      core::secure_zero(bytes_);
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { core::secure_zero(bytes_); }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace hv::authentication
