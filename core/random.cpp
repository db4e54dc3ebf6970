#include "core/random.hpp"

#include <openssl/rand.h>

#include <cstdlib>

namespace hv::core {

namespace {
class OpenSslRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // RAND_bytes fails only when the system cannot seed at all; going on with
    // predictable bytes would be worse than stopping.
    if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
  }
};
}  // namespace

RandomSource& secure_random() {
  static OpenSslRandom source;
  return source;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  for (auto& b : out) {
    // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    b = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
}

}  // namespace hv::core
