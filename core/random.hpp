#pragma once
// Sources of random bytes: the system's secure source, and a seeded one for tests.
#include <cstdint>
#include <span>

namespace hv::core {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// OpenSSL's CSPRNG; safe to use from any thread.
RandomSource& secure_random();

// Deterministic bytes for tests (not for secrets).
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
};

}  // namespace hv::core
