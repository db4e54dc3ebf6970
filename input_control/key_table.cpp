#include "input_control/key_table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace hv::input_control {

namespace {

using platform::KeySymbol;

// X key symbols (X11/keysymdef.h); this library does not include the X headers.
constexpr KeySymbol kF1 = 0xFFBE;
constexpr KeySymbol kKeypad0 = 0xFFB0;
constexpr KeySymbol kReturn = 0xFF0D;
constexpr KeySymbol kShiftL = 0xFFE1, kShiftR = 0xFFE2;
constexpr KeySymbol kControlL = 0xFFE3, kControlR = 0xFFE4;
constexpr KeySymbol kAltL = 0xFFE9, kAltR = 0xFFEA;
constexpr KeySymbol kSuperL = 0xFFEB, kSuperR = 0xFFEC;
constexpr KeySymbol kLevel3Shift = 0xFE03;  // AltGr

struct NamedKey {
  std::string_view code;
  std::array<KeySymbol, 3> symbols;  // 0 ends the list
};

constexpr NamedKey kNamedKeys[] = {
    {"NumpadMultiply", {0xFFAA}},
    {"NumpadAdd", {0xFFAB}},
    {"NumpadSubtract", {0xFFAD}},
    {"NumpadDecimal", {0xFFAE}},
    {"NumpadDivide", {0xFFAF}},
    {"NumpadEnter", {0xFF8D, kReturn}},
    {"Backspace", {0xFF08}},
    {"Tab", {0xFF09}},
    {"Enter", {kReturn}},
    {"Pause", {0xFF13}},
    {"CapsLock", {0xFFE5}},
    {"Escape", {0xFF1B}},
    {"Space", {0x20}},
    {"PageUp", {0xFF55}},
    {"PageDown", {0xFF56}},
    {"End", {0xFF57}},
    {"Home", {0xFF50}},
    {"ArrowLeft", {0xFF51}},
    {"ArrowUp", {0xFF52}},
    {"ArrowRight", {0xFF53}},
    {"ArrowDown", {0xFF54}},
    {"PrintScreen", {0xFF61}},
    {"Insert", {0xFF63}},
    {"Delete", {0xFFFF}},
    {"ShiftLeft", {kShiftL}},
    {"ShiftRight", {kShiftR, kShiftL}},
    {"ControlLeft", {kControlL}},
    {"ControlRight", {kControlR, kControlL}},
    {"AltLeft", {kAltL}},
    {"AltRight", {kAltR, kLevel3Shift, kAltL}},
    {"MetaLeft", {kSuperL}},
    {"OSLeft", {kSuperL}},
    {"MetaRight", {kSuperR, kSuperL}},
    {"OSRight", {kSuperR, kSuperL}},
    {"ContextMenu", {0xFF67}},
    {"NumLock", {0xFF7F}},
    {"ScrollLock", {0xFF14}},
    {"Semicolon", {';'}},
    {"Equal", {'='}},
    {"Comma", {','}},
    {"Minus", {'-'}},
    {"Period", {'.'}},
    {"Slash", {'/'}},
    {"Backquote", {'`'}},
    {"BracketLeft", {'['}},
    {"Backslash", {'\\'}},
    {"BracketRight", {']'}},
    {"Quote", {'\''}},
    // The ISO keyboard's extra key between left Shift and Z ("<>" on Turkish Q).
    {"IntlBackslash", {'<'}},
};

// "<prefix><one character from first to last>": the character's offset, else none.
std::optional<std::uint32_t> ranged(std::string_view code, std::string_view prefix, char first,
                                    char last) {
  if (code.size() != prefix.size() + 1 || !code.starts_with(prefix)) return std::nullopt;
  const char c = code.back();
  if (c < first || c > last) return std::nullopt;
  return static_cast<std::uint32_t>(c - first);
}

// "F" and a decimal number from 1 to 24, leading zeros allowed.
std::optional<std::uint32_t> function_key_number(std::string_view code) {
  if (code.size() < 2 || code[0] != 'F') return std::nullopt;
  std::string_view digits = code.substr(1);
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
  if (n < 1 || n > 24) return std::nullopt;
  return n;
}

}  // namespace

std::vector<KeySymbol> key_symbols_for_code(std::string_view code) {
  if (auto letter = ranged(code, "Key", 'A', 'Z')) return {'a' + *letter};
  if (auto digit = ranged(code, "Digit", '0', '9')) return {'0' + *digit};
  if (auto digit = ranged(code, "Numpad", '0', '9')) return {kKeypad0 + *digit};
  if (auto n = function_key_number(code)) return {kF1 + *n - 1};
  auto named = std::ranges::find(kNamedKeys, code, &NamedKey::code);
  if (named == std::end(kNamedKeys)) return {};
  std::vector<KeySymbol> out;
  for (KeySymbol s : named->symbols) {
    if (s != 0) out.push_back(s);
  }
  return out;
}

}  // namespace hv::input_control
