#pragma once
// An injector for tests: records every call as one line of text, knows a keyboard where
// each scancode is its own key number (minus the scancodes listed as missing), and
// refuses every call from a chosen one on.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/input_injector.hpp"

namespace hv::platform {

class FakeInputInjector final : public InputInjector {
 public:
  std::optional<ScreenArea> primary = ScreenArea{0, 0, 1920, 1080};
  std::set<ScanCode> missing_keys;
  // Calls from this index on (counting recorded calls) fail; none: all succeed.
  std::optional<std::size_t> fail_from;
  std::vector<std::string> calls;
  bool lost = false;

  bool connected() const override { return !lost; }
  std::optional<ScreenArea> primary_screen() override { return primary; }
  bool move_pointer(std::int32_t x, std::int32_t y) override {
    return record("move " + std::to_string(x) + " " + std::to_string(y));
  }
  bool press_button(PointerButton button, bool down) override {
    static constexpr const char* kNames[] = {"left", "middle", "right", "wheel-up", "wheel-down"};
    return record(std::string(kNames[static_cast<int>(button)]) + (down ? " down" : " up"));
  }
  std::optional<KeyNumber> key_at(ScanCode scancode) override {
    if (missing_keys.contains(scancode)) return std::nullopt;
    return scancode;
  }
  bool press_key(KeyNumber key, bool down) override {
    return record("key " + std::to_string(key) + (down ? " down" : " up"));
  }
  bool type_character(char32_t character) override {
    return record("char " + hex(static_cast<std::uint32_t>(character)));
  }

 private:
  bool record(std::string call) {
    const bool ok = !fail_from || calls.size() < *fail_from;
    calls.push_back(std::move(call));
    return ok;
  }
  static std::string hex(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    do {
      out.insert(out.begin(), kDigits[value & 0xF]);
      value >>= 4;
    } while (value != 0);
    return "0x" + out;
  }
};

}  // namespace hv::platform
