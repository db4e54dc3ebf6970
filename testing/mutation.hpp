/*
 * Turns a valid message into a damaged copy by one to four random edits, each applied to the
 * result of the one before. All choices are drawn from one seeded generator, so a repeat run needs
 * the same seed and the same order of calls; a direct call of below() shifts the mutations that
 * follow.
 */
#pragma once
// Deterministic mutation of valid messages for decoder robustness tests: bit flips,
// interesting bytes, insertions, deletions, duplicated ranges and truncation.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/random.hpp"

namespace hv::core::testing {

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Gives a value from 0 to bound - 1; a bound of 0 gives 0 and draws nothing.
  std::uint32_t below(std::uint32_t bound) {
    if (bound == 0) return 0;
    std::uint32_t v = 0;
    rng_.fill(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    return v % bound;
  }

  std::vector<std::uint8_t> mutate(std::span<const std::uint8_t> seed) {
    std::vector<std::uint8_t> m(seed.begin(), seed.end());
    const std::uint32_t rounds = 1 + below(4);
    for (std::uint32_t i = 0; i < rounds; ++i) mutate_once(m);
    return m;
  }
  std::vector<std::uint8_t> mutate(std::string_view seed) {
    return mutate(std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
  }

 private:
  void mutate_once(std::vector<std::uint8_t>& m) {
    static constexpr std::uint8_t kInteresting[] = {0x00, 0xFF, 0x7F, 0x80, '"', '\\', '{',
                                                    '}',  '[',  ']',  ',',  ':', '0',  '9',
                                                    '-',  'e',  ' ',  'n',  't', 0xC3, 0xE2};
    // May equal the size, so that insertions can append. The overwriting cases wrap it: with 5
    // bytes, 5 means byte 0.
    const std::uint32_t at = below(static_cast<std::uint32_t>(m.size()) + 1);
    switch (below(7)) {
      case 0:
        if (!m.empty()) m[at % m.size()] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        if (!m.empty()) m[at % m.size()] = kInteresting[below(sizeof kInteresting)];
        break;
      case 2:
        m.insert(m.begin() + at, static_cast<std::uint8_t>(below(256)));
        break;
      case 3: {
        // Cut to the bytes left: with 10 bytes, at 7 and a drawn length of 6, 3 go; at the end,
        // none.
        const std::uint32_t len = std::min<std::uint32_t>(
            1 + below(8), static_cast<std::uint32_t>(m.size()) -
                              std::min<std::uint32_t>(at, static_cast<std::uint32_t>(m.size())));
        m.erase(m.begin() + at, m.begin() + at + len);
        break;
      }
      case 4: {
        if (m.empty()) break;
        const std::uint32_t from = below(static_cast<std::uint32_t>(m.size()));
        const std::uint32_t len =
            1 + below(std::min<std::uint32_t>(16, static_cast<std::uint32_t>(m.size()) - from));
        // Copied first, because insert must not be given a range of the vector it changes.
        std::vector<std::uint8_t> chunk(m.begin() + from, m.begin() + from + len);
        m.insert(m.begin() + at, chunk.begin(), chunk.end());
        break;
      }
      case 5:
        m.resize(at);
        break;
      default:
        m.insert(m.begin() + at, kInteresting[below(sizeof kInteresting)]);
        break;
    }
  }

  SeededRandom rng_;
};

}  // namespace hv::core::testing
